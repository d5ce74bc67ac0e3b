/*
 * Accepts SRT connections, checks the stream id and read key of each, and joins an admitted client
 * to its stream's media buffer through a sender of its own. The clients sit in a table under their
 * sender's identifier, which is also what a sender's failure message carries, so dropClient() can
 * find them. The lock covers the table only; the counters are atomics written from the send
 * callbacks.
 */
#include "SrtClients.h"

#include "AccessKeys.h"
#include "LiveCount.h"
#include "PeerText.h"
#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaStreamSender.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <chrono>

using Darazad::Quorix::CMediaPacket;
using Darazad::Quorix::CMediaStreamSender;
using Darazad::Quorix::CSockAddrStorage;
using Darazad::Quorix::CZurtStream;

namespace LiveRelay {

// One SRT client: its transport stream, owned here, and the sender that
// writes to it.
struct SrtClient {
    // The sender writes to this object through a pointer, so it has to stay alive until the sender
    // is detached.
    CZurtStream transport;
    std::string peer;
    std::shared_ptr<Stream> stream;
    // Not deleted here: a sender is given up with Close().
    CMediaStreamSender* sender = nullptr;
    // Atomic because the send callback adds to it while another thread may be reading it.
    std::atomic<uint64_t> bytes{0};
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

SrtClients::SrtClients(StreamRegistry& streams, const SrtConfig& config, const AccessKeys& keys,
                       const std::string& bind, int port, unsigned sendTimeoutMs)
    : m_streams(streams), m_config(config), m_keys(keys), m_bind(bind), m_port(port), m_sendTimeoutMs(sendTimeoutMs),
      m_senders(std::make_shared<LiveCount>()) {}

SrtClients::~SrtClients() = default;

bool SrtClients::start() {
    if (!m_config.listen(m_acceptor, m_bind, m_port, m_bound, "SRT clients"))
        return false;
    if (RegisterSock(m_acceptor, Darazad::Quorix::MASK_READ, 0) != 0) {
        sayError("cannot register the SRT listener");
        return false;
    }
    return true;
}

void SrtClients::stop() {
    if (m_bound >= 0)
        RemoveSock(m_acceptor);
    // From here on the table is walked without the lock, which is right only because no callback
    // can change it any more.
    closeAndWait();
    // No callback runs any more; what is left is ours alone.
    for (auto& c : m_clients) {
        c.second->stream->buffer().DelSender(c.second->sender);
        c.second->sender->Detach();
        c.second->sender->Close();
    }
    m_clients.clear();
    // Each sender's send callback holds a ticket and uses this object, so stop() waits up to 10
    // seconds for the tickets to go.
    if (!m_senders->waitNone(std::chrono::seconds(10)))
        sayError("some SRT media stream senders did not finish closing");
    m_acceptor.Close();
}

SrtClients::Stats SrtClients::stats() {
    Stats s;
    {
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

void SrtClients::countByStream(std::map<std::string, size_t>& counts) {
    std::lock_guard<std::mutex> l(m_lock);
    for (auto& c : m_clients)
        ++counts[c.second->stream->name()];
}

void SrtClients::closeStream(const std::shared_ptr<Stream>& stream) {
    // The identifiers are gathered first and dropped after the lock is released: dropClient()
    // takes the same lock, which is not recursive, and erases from the map walked here.
    std::vector<long> ids;
    {
        std::lock_guard<std::mutex> l(m_lock);
        for (auto& c : m_clients)
            if (c.second->stream == stream)
                ids.push_back(c.first);
    }
    for (const long id : ids)
        dropClient(id, "closed: its stream ended");
}

int SrtClients::handle_input(int) {
    // Takes connections until Accept() has none to give. Each try has a new client object, and a
    // refused one is destroyed with its transport at the end of the round.
    for (;;) {
        auto c = std::make_unique<SrtClient>();
        CSockAddrStorage remote;
        if (m_acceptor.Accept(c->transport, &remote) != 0)
            return 0;
        c->peer = peerText(remote);
        // Starts out empty, so a connection that gives no stream id is read as an empty one.
        char id[600] = "";
        c->transport.GetStreamId(id, sizeof id);
        StreamId asked;
        const AccessVerdict v = admitSrt(id, StreamMode::Read, m_keys.read().get(), asked);
        if (!v.granted()) {
            sayInfo("client %s (srt) refused (reason %d): stream id %s: %s", c->peer.c_str(), srtRejectReason(v),
                    *id ? streamIdForLog(id).c_str() : "(none)", v.why);
            continue; // closed with the stream object
        }
        const std::string& name = asked.name;
        c->stream = m_streams.find(name);
        if (!c->stream || c->stream->closed()) {
            sayInfo("client %s (srt) refused: nobody publishes the stream %s now", c->peer.c_str(), name.c_str());
            continue;
        }
        startStream(std::move(c));
    }
}

int SrtClients::handle_message(long sender, unsigned int type, long) {
    // No reason is passed on, which leaves dropClient() to tell a stalled client from one that
    // left.
    if (type == Darazad::Quorix::MSG_FAILURE)
        dropClient(sender);
    return 0;
}

// Sets the sender up completely before the buffer knows of it. The send timeout is rounded up, so
// 1500 ms become 2 s and 400 ms become 1 s, not 0.
void SrtClients::startStream(std::unique_ptr<SrtClient> c) {
    CMediaStreamSender* s = CMediaStreamSender::Create();
    s->Attach(&c->transport);
    s->SetStartAtHeldKeyFrame(c->stream->instantStart());
    // The sender counts whole seconds.
    s->SetSendTimeout((m_sendTimeoutMs + 999) / 1000);
    // Has the sender's failures sent to this handler, where handle_message() receives them.
    s->WaitException(GetID());
    SrtClient* raw = c.get();
    std::shared_ptr<void> ticket = m_senders->ticket();
    // Captures the bare client pointer, as the table owns the client; the ticket lives as long as
    // the callback and lets stop() see when it is gone.
    s->AttachSendProc(CMediaStreamSender::SendProc([this, raw, ticket](CMediaPacket*, int, int frameBytes) {
        raw->bytes += static_cast<uint64_t>(frameBytes);
        m_bytesOut += static_cast<uint64_t>(frameBytes);
        ++m_framesOut;
    }));
    c->sender = s;
    const long id = s->GetID();
    sayInfo("client %s (srt) joined %s, starts at the %s key frame", c->peer.c_str(), c->stream->name().c_str(),
            c->stream->instantStart() ? "newest" : "next");
    Stream& stream = *c->stream;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Entered before AddSender(), because the sender can fail as soon as it is fed and its
        // message must find the client here.
        m_clients[id] = std::move(c);
    }
    ++m_served;
    stream.buffer().AddSender(s);
    // The stream may have closed after handle_input() looked, with closeStream() walking the table
    // before this client was in it. If both get to the client, the second finds no entry and does
    // nothing.
    if (stream.closed())
        dropClient(id, "closed: its stream ended");
}

// Whoever takes the entry out of the table under the lock does the closing; a later call for the
// same identifier returns early, so a client is counted once.
void SrtClients::dropClient(long senderId, const char* why) {
    std::unique_ptr<SrtClient> c;
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_clients.find(senderId);
        if (it == m_clients.end())
            return;
        c = std::move(it->second);
        m_clients.erase(it);
    }
    // Still connected: the transport stayed full past the send timeout.
    const bool stuck = c->transport.GetConnectStatus() == 0;
    // The connection status was read before this, while the transport was still as the failure
    // left it.
    c->stream->buffer().DelSender(c->sender);
    c->sender->Detach();
    c->sender->Close();
    // A given reason goes before the stall test, so a client let go with its stream counts as left
    // even if its transport was full.
    if (why) {
        ++m_left;
        sayInfo("client %s (srt) %s, %llu bytes in %.1f s", c->peer.c_str(), why,
                static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    } else if (stuck) {
        ++m_dropped;
        sayWarn("client %s (srt) dropped: stalled past the send timeout, %llu bytes in %.1f s", c->peer.c_str(),
                static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    } else {
        ++m_left;
        sayInfo("client %s (srt) left, %llu bytes in %.1f s", c->peer.c_str(),
                static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    }
}

} // namespace LiveRelay
