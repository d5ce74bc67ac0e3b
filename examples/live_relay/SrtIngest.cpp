/*
 * Brings MPEG-TS from SRT connections into the relay's streams, either by accepting publishers or
 * by calling one encoder. A listener's connection gets its stream in accept(); a caller's is made
 * by call() and gets its stream in connected() once the handshake is done. From then on
 * readPublisher() feeds each message to the stream's input, and endPublisher() undoes it all when
 * the connection ends. The callbacks share the publisher tables under m_lock, and the helpers that
 * take a Lock expect it to be held already, as the mutex is not recursive.
 */
#include "SrtIngest.h"

#include "AccessKeys.h"
#include "Options.h"
#include "PeerText.h"
#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

using Darazad::Quorix::CSockAddrStorage;
using Darazad::Quorix::CZurtStream;

namespace LiveRelay {

namespace {

// A live-mode message is at most this long (SRT's largest payload).
constexpr unsigned int kMaxMessage = 1456;
// Messages per callback, so that a fast publisher does not hold a worker.
constexpr int kReadsPerCall = 256;
// In microseconds: the log lines divide it by 1,000,000 and print 2 s.
constexpr int64_t kRecallUs = 2 * 1000 * 1000;

} // namespace

SrtIngest::SrtIngest(StreamRegistry& streams, const SrtConfig& config, const AccessKeys& keys, const std::string& bind,
                     const std::string& target, const std::string& callId, const PublisherPolicy& policy)
    : m_streams(streams), m_config(config), m_keys(keys), m_callId(callId), m_bind(bind), m_policy(policy) {
    // A target with a host fills m_host, which is all that caller() looks at; a bare port leaves
    // this a listener. A target that is neither gives port -1.
    if (!splitHostPort(target, m_host, m_port) && !parsePort(target, m_port))
        m_port = -1;
    StreamId id;
    // An id that does not parse falls back to the default name only for now: start() parses it
    // again and refuses to run as a caller with it.
    m_callName = parseStreamId(callId, id) ? id.name : kDefaultStream;
}

SrtIngest::~SrtIngest() = default;

bool SrtIngest::start() {
    if (caller()) {
        if (!makeAddress(m_host, m_port)) {
            sayError("bad SRT address %s (want ADDR:PORT with an IPv4 or IPv6 address)", m_host.c_str());
            return false;
        }
        StreamId id;
        if (!parseStreamId(m_callId, id)) {
            sayError("the stream id %s names no stream", streamIdForLog(m_callId).c_str());
            return false;
        }
        // start() succeeds even when this first call fails, because call() then sets the timer
        // that tries again.
        Lock l(m_lock);
        call(l);
        return true;
    }
    if (!m_config.listen(m_acceptor, m_bind, m_port, m_bound, "SRT publishers"))
        return false;
    if (RegisterSock(m_acceptor, Darazad::Quorix::MASK_READ, 0) != 0) {
        sayError("cannot register the SRT publisher listener");
        return false;
    }
    return true;
}

void SrtIngest::stop() {
    {
        Lock l(m_lock);
        // Set under the lock before the sockets are removed, so that a callback that gets the lock
        // later neither calls again nor sets the recall timer.
        m_stopping = true;
        if (!caller())
            RemoveSock(m_acceptor);
        for (auto& p : m_publishers)
            RemoveSock(*p.second->transport);
    }
    // Called with m_lock released: a callback still waiting for the lock can finish. The tables
    // are emptied only afterwards.
    closeAndWait();
    for (auto& p : m_publishers)
        if (p.second->stream)
            m_streams.unpublish(p.second->stream);
    m_publishers.clear();
    m_byName.clear();
    m_acceptor.Close();
}

std::string SrtIngest::describe() const {
    if (caller())
        return "MPEG-TS over SRT (live mode), calling " + urlHost(m_host) + ":" + std::to_string(m_port) +
               (m_callId.empty() ? std::string() : " with the stream id " + streamIdForLog(m_callId)) +
               ", publishing " + m_callName;
    return "MPEG-TS pushed over SRT (live mode) to UDP port " + std::to_string(m_bound) +
           " (ffmpeg -re -i in.ts -c copy -f mpegts 'srt://127.0.0.1:" + std::to_string(m_bound) +
           "?streamid=publish:NAME')";
}

int SrtIngest::handle_input(int fd) {
    // A caller never opens the acceptor, so its handle is compared only when listening.
    if (!caller() && fd == m_acceptor.GetHandle())
        accept();
    else
        readPublisher(fd);
    return 0;
}

int SrtIngest::handle_output(int fd) {
    Lock l(m_lock);
    auto it = m_publishers.find(fd);
    // Only a caller's connection is without a stream while it is in the table; one that has its
    // stream is past the handshake.
    if (it == m_publishers.end() || it->second->stream)
        return 0;
    if (it->second->transport->GetConnectStatus() == 0) {
        // Only the write event, which announced the end of the handshake, is dropped. The read
        // event registered in call() stays and brings the data.
        UnregisterSock(*it->second->transport, Darazad::Quorix::MASK_WRITE);
        sayInfo("connected to the SRT encoder at %s", it->second->peer.c_str());
        connected(l, *it->second);
    }
    return 0;
}

int SrtIngest::handle_exception(int fd) {
    Lock l(m_lock);
    auto it = m_publishers.find(fd);
    if (it != m_publishers.end()) {
        // Logs why the handshake failed (a wrong passphrase, say).
        if (!it->second->stream)
            it->second->transport->GetConnectStatus();
        endPublisher(l, fd, it->second->stream ? "disconnected" : "could not be reached");
    }
    return 0;
}

int64_t SrtIngest::handle_timeout(long) {
    Lock l(m_lock);
    // A recall does nothing while a connection is in the table, so a caller holds one at most.
    if (!m_stopping && m_publishers.empty())
        call(l);
    return -1; // once
}

void SrtIngest::accept() {
    // Takes connections until Accept() has no more to give. A refused one goes on to the next, and
    // its transport closes as p goes out of scope.
    for (;;) {
        auto p = std::make_unique<Publisher>();
        p->transport = std::make_unique<CZurtStream>();
        CSockAddrStorage remote;
        if (m_acceptor.Accept(*p->transport, &remote) != 0)
            return;
        p->peer = peerText(remote);
        // SRT limits a stream id to 512 characters, so this holds the longest with its terminator.
        char id[600] = "";
        p->transport->GetStreamId(id, sizeof id);
        StreamId asked;
        const AccessVerdict v = admitSrt(id, StreamMode::Publish, m_keys.publish().get(), asked);
        if (!v.granted()) {
            sayWarn("SRT publisher %s refused (reason %d): stream id %s: %s", p->peer.c_str(), srtRejectReason(v),
                    *id ? streamIdForLog(id).c_str() : "(none)", v.why);
            continue; // closed with the stream object
        }
        p->name = asked.name;
        Lock l(m_lock);
        auto holder = m_byName.find(p->name);
        if (holder != m_byName.end()) {
            // Each descriptor in m_byName is also a key of m_publishers, as both are changed under
            // one lock; at() would throw if that were broken.
            Publisher& old = *m_publishers.at(holder->second);
            // Until the holder has sent valid data, sentValid is false and lastValid is merely the
            // time its record was made.
            if (!m_policy.takesOver(old.sentValid, old.lastValid, PublisherPolicy::Clock::now())) {
                sayWarn("SRT publisher %s refused: %s is publishing %s", p->peer.c_str(), old.peer.c_str(),
                        p->name.c_str());
                continue;
            }
            // The holder goes before the newcomer publishes, since both feed the same stream's
            // input: the old data must be finished before the new data starts.
            endPublisher(l, holder->second, ("replaced by " + p->peer).c_str());
        }
        const int fd = p->transport->GetHandle();
        std::string why;
        p->stream = m_streams.publish(p->name, why);
        if (!p->stream) {
            sayWarn("SRT publisher %s of %s refused: %s", p->peer.c_str(), p->name.c_str(), why.c_str());
            continue;
        }
        // An event may arrive as soon as this returns, but its callback waits for m_lock and so
        // finds the table entries made below.
        if (RegisterSock(*p->transport, Darazad::Quorix::MASK_READ, 0) != 0) {
            // Takes back the publish() above; nothing is in the tables yet.
            p->stream->input().finish();
            m_streams.unpublish(p->stream);
            continue;
        }
        sayInfo("SRT publisher %s connected, publishing %s%s%s", p->peer.c_str(), p->name.c_str(),
                *id ? ", stream id " : "", *id ? streamIdForLog(id).c_str() : "");
        m_byName[p->name] = fd;
        m_publishers[fd] = std::move(p);
    }
}

void SrtIngest::call(const Lock&) {
    auto p = std::make_unique<Publisher>();
    p->transport = std::make_unique<CZurtStream>();
    p->name = m_callName;
    p->peer = urlHost(m_host) + ":" + std::to_string(m_port);
    std::unique_ptr<Darazad::Quorix::CSockAddr> remote = makeAddress(m_host, m_port);
    // Settings and stream id are applied before Connect(), because the handshake uses them.
    // Whichever step fails, p closes the transport on return and the timer brings the next try.
    if (!remote || !m_config.apply(*p->transport) ||
        (!m_callId.empty() && p->transport->SetStreamId(m_callId.c_str()) != 0) ||
        p->transport->Connect(*remote, nullptr) != 0) {
        sayWarn("cannot call the SRT encoder at %s; again in %d s", p->peer.c_str(),
                static_cast<int>(kRecallUs / 1000000));
        SetTimer(kRecallUs);
        return;
    }
    const int fd = p->transport->GetHandle();
    if (RegisterSock(*p->transport, Darazad::Quorix::MASK_READ | Darazad::Quorix::MASK_WRITE, 0) != 0) {
        SetTimer(kRecallUs);
        return;
    }
    m_publishers[fd] = std::move(p);
}

void SrtIngest::connected(const Lock&, Publisher& p) {
    std::string why;
    p.stream = m_streams.publish(p.name, why);
    // From here on the stream pointer marks the connection as publishing, which lets
    // readPublisher() take its data.
    if (p.stream)
        m_byName[p.name] = p.transport->GetHandle();
}

void SrtIngest::readPublisher(int fd) {
    Lock l(m_lock);
    auto it = m_publishers.find(fd);
    if (it == m_publishers.end() || !it->second->stream)
        return;
    Publisher& p = *it->second;
    uint8_t buf[kMaxMessage];
    // One call takes at most 256 messages of 1456 bytes, 372,736 bytes, and holds m_lock
    // meanwhile.
    for (int i = 0; i < kReadsPerCall; ++i) {
        const int n = p.transport->Recvmsg(reinterpret_cast<char*>(buf), sizeof buf);
        if (n == 0)
            return;
        if (n < 0) {
            // This destroys the record p refers to, so nothing may touch p afterwards.
            endPublisher(l, fd, "disconnected");
            return;
        }
        p.bytes += static_cast<uint64_t>(n);
        // Only data the input accepts counts as a sign of life for the takeover policy; bytes
        // counts everything received.
        if (p.stream->input().feed(buf, static_cast<size_t>(n)) > 0) {
            p.sentValid = true;
            p.lastValid = PublisherPolicy::Clock::now();
        }
    }
}

void SrtIngest::endPublisher(const Lock&, int fd, const char* why) {
    auto it = m_publishers.find(fd);
    if (it == m_publishers.end())
        return;
    // Taken out of the table but kept alive to the end of this function: the transport must still
    // exist for RemoveSock(), and the log lines need the names.
    std::unique_ptr<Publisher> p = std::move(it->second);
    m_publishers.erase(it);
    if (p->stream) {
        p->stream->input().finish(); // its last frame is complete
        m_streams.unpublish(p->stream);
        auto holder = m_byName.find(p->name);
        // The name is freed only if it still belongs to this descriptor, so that another holder's
        // entry is not lost.
        if (holder != m_byName.end() && holder->second == fd)
            m_byName.erase(holder);
    }
    RemoveSock(*p->transport);
    if (caller()) {
        sayInfo("SRT encoder %s %s after %llu bytes; calling again in %d s", p->peer.c_str(), why,
                static_cast<unsigned long long>(p->bytes), static_cast<int>(kRecallUs / 1000000));
        if (!m_stopping)
            SetTimer(kRecallUs);
    } else {
        sayInfo("SRT publisher %s of %s %s after %llu bytes; waiting for the next", p->peer.c_str(), p->name.c_str(),
                why, static_cast<unsigned long long>(p->bytes));
    }
}

} // namespace LiveRelay
