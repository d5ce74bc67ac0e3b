/*
 * Accepts SRT connections in a reactor callback and gives each one a media stream sender that is
 * added to the media buffer. A client sits in a table under its sender's identifier, and a failure
 * message carrying that identifier takes it out again. The lock guards the table, while the
 * counters are atomic and change without it. stop() ends the callbacks first, so it can release
 * the remaining clients without the lock.
 */
#include "SrtClients.h"

#include "LiveCount.h"
#include "PeerText.h"
#include "Say.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaStreamSender.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <chrono>

using Darazad::Quorix::CMediaPacket;
using Darazad::Quorix::CMediaStreamSender;
using Darazad::Quorix::CSockAddrIPv4;
using Darazad::Quorix::CZurtStream;

namespace LiveRelay {

// One SRT client: its transport stream, owned here, and the sender that
// writes to it.
struct SrtClient {
    CZurtStream stream;
    std::string peer;
    CMediaStreamSender* sender = nullptr;
    std::atomic<uint64_t> bytes{0};
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

SrtClients::SrtClients(Darazad::Quorix::CMediaBuffer& buffer, const SrtConfig& config, const std::string& bind,
                       int port, unsigned sendTimeoutMs)
    : m_buffer(buffer), m_config(config), m_bind(bind), m_port(port), m_sendTimeoutMs(sendTimeoutMs),
      m_senders(std::make_shared<LiveCount>()) {}

SrtClients::~SrtClients() = default;

bool SrtClients::start() {
    if (!m_config.listen(m_acceptor, m_bind, m_port, m_bound, "SRT clients"))
        return false;
    if (RegisterSock(m_acceptor, Darazad::Quorix::MASK_READ, 0) != 0) {
        say("cannot register the SRT listener");
        return false;
    }
    return true;
}

void SrtClients::stop() {
    // m_bound stays -1 until the listener has opened, so a stop() after a failed listen has no
    // socket to remove.
    if (m_bound >= 0)
        RemoveSock(m_acceptor);
    closeAndWait();
    // No callback runs any more; what is left is ours alone.
    for (auto& c : m_clients) {
        m_buffer.DelSender(c.second->sender);
        c.second->sender->Detach();
        c.second->sender->Close();
    }
    m_clients.clear();
    if (!m_senders->waitNone(std::chrono::seconds(10)))
        say("some SRT media stream senders did not finish closing");
    m_acceptor.Close();
}

SrtClients::Stats SrtClients::stats() {
    Stats s;
    {
        // The lock covers the table size alone. The counters are read one after another, so they
        // may be a few frames apart while senders are running.
        std::lock_guard<std::mutex> l(m_lock);
        s.clients = m_clients.size();
    }
    s.served = m_served.load();
    s.dropped = m_dropped.load();
    s.left = m_left.load();
    s.bytesOut = m_bytesOut.load();
    s.framesOut = m_framesOut.load();
    return s;
}

int SrtClients::handle_input(int) {
    // Takes connections until Accept reports none; the client object made for that last attempt is
    // freed on return.
    for (;;) {
        auto c = std::make_unique<SrtClient>();
        CSockAddrIPv4 remote;
        if (m_acceptor.Accept(c->stream, &remote) != 0)
            return 0;
        c->peer = peerText(remote);
        startStream(std::move(c));
    }
}

int SrtClients::handle_message(long sender, unsigned int type, long) {
    if (type == Darazad::Quorix::MSG_FAILURE)
        dropClient(sender);
    return 0;
}

// Sets the sender up completely before the buffer learns of it. The send timeout is rounded up to
// whole seconds, so 2500 ms becomes 3 s, and 1 ms becomes 1 s instead of 0.
void SrtClients::startStream(std::unique_ptr<SrtClient> c) {
    CMediaStreamSender* s = CMediaStreamSender::Create();
    s->Attach(&c->stream);
    // The sender counts whole seconds.
    s->SetSendTimeout((m_sendTimeoutMs + 999) / 1000);
    s->WaitException(GetID());
    // Moving the owning pointer into the table does not move the client itself, so this address
    // stays good for the send procedure.
    SrtClient* raw = c.get();
    // The send procedure keeps a copy of the ticket for as long as it exists, which is how stop()
    // can wait for senders that are still closing.
    std::shared_ptr<void> ticket = m_senders->ticket();
    s->AttachSendProc(CMediaStreamSender::SendProc([this, raw, ticket](CMediaPacket*, int, int frameBytes) {
        raw->bytes += static_cast<uint64_t>(frameBytes);
        m_bytesOut += static_cast<uint64_t>(frameBytes);
        ++m_framesOut;
    }));
    c->sender = s;
    const long id = s->GetID();
    say("client %s (srt) joined, starts at the next key frame", c->peer.c_str());
    {
        // The client must be in the table before AddSender starts the sender, or an early failure
        // message would find no entry and be ignored.
        std::lock_guard<std::mutex> l(m_lock);
        m_clients[id] = std::move(c);
    }
    ++m_served;
    m_buffer.AddSender(s);
}

void SrtClients::dropClient(long senderId) {
    std::unique_ptr<SrtClient> c;
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_clients.find(senderId);
        if (it == m_clients.end())
            return;
        // Ownership leaves the table under the lock and the teardown runs outside it. A second
        // message for the same sender finds nothing and returns.
        c = std::move(it->second);
        m_clients.erase(it);
    }
    // Still connected: the transport stayed full past the send timeout.
    const bool stuck = c->stream.GetConnectStatus() == 0;
    // The buffer lets go of the sender first, then the sender lets go of the stream; the stream
    // itself is destroyed with c at the end of this method.
    m_buffer.DelSender(c->sender);
    c->sender->Detach();
    c->sender->Close();
    if (stuck) {
        ++m_dropped;
        say("client %s (srt) dropped: stalled past the send timeout, %llu bytes in %.1f s", c->peer.c_str(),
            static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    } else {
        ++m_left;
        say("client %s (srt) left, %llu bytes in %.1f s", c->peer.c_str(),
            static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    }
}

} // namespace LiveRelay
