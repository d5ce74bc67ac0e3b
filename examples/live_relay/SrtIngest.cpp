/*
 * Feeds the relay input from one SRT connection at a time, accepted on a listener or made by
 * calling an encoder; a host in the target selects calling. Reactor callbacks set up, read and end
 * the connection, and the lock keeps them from using it at the same time. After an end the caller
 * sets a timer to call again, while the listener waits for the next publisher. stop() removes the
 * sockets, waits for the callbacks and only then frees the streams.
 */
#include "SrtIngest.h"

#include "Options.h"
#include "RelayInput.h"
#include "PeerText.h"
#include "Say.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/Types.h>


using Darazad::Quorix::CSockAddrIPv4;
using Darazad::Quorix::CZurtStream;

namespace LiveRelay {

namespace {

// A live-mode message is at most this long (SRT's largest payload).
constexpr unsigned int kMaxMessage = 1456;
// Messages per callback, so that a fast publisher does not hold a worker.
constexpr int kReadsPerCall = 256;
// In microseconds, as the timer takes it; dividing by 1000000 gives the 2 s shown in the messages.
constexpr int64_t kRecallUs = 2 * 1000 * 1000;

} // namespace

SrtIngest::SrtIngest(RelayInput& input, const SrtConfig& config, const std::string& bind, const std::string& target)
    : m_input(input), m_config(config), m_bind(bind) {
    // The last colon splits the target: "HOST:9000" gives a host and port 9000, so the object
    // calls, while "9000" leaves the host empty, so it listens.
    const size_t colon = target.rfind(':');
    if (colon != std::string::npos)
        m_host = target.substr(0, colon);
    if (!parsePort(target.substr(colon == std::string::npos ? 0 : colon + 1), m_port))
        m_port = -1;
}

SrtIngest::~SrtIngest() = default;

bool SrtIngest::start() {
    if (caller()) {
        // Checked once here, which is why call() does not look at the result of SetAddr on each
        // attempt.
        CSockAddrIPv4 check;
        if (check.SetAddr(m_host.c_str(), static_cast<unsigned short>(m_port)) != 0) {
            say("bad SRT address %s:%d (want IPv4 ADDR:PORT)", m_host.c_str(), m_port);
            return false;
        }
        std::lock_guard<std::mutex> l(m_lock);
        // A failed first call does not fail start(): call() sets the timer and the attempt is
        // repeated.
        call();
        return true;
    }
    if (!m_config.listen(m_acceptor, m_bind, m_port, m_bound, "an SRT publisher"))
        return false;
    if (RegisterSock(m_acceptor, Darazad::Quorix::MASK_READ, 0) != 0) {
        say("cannot register the SRT publisher listener");
        return false;
    }
    return true;
}

void SrtIngest::stop() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Set under the lock, so a timer or a connection end that gets the lock afterwards does
        // not start another call.
        m_stopping = true;
        if (!caller())
            RemoveSock(m_acceptor);
        if (m_publisher)
            RemoveSock(*m_publisher);
    }
    // The wait is outside the lock, because a callback still running may need the lock to finish.
    closeAndWait();
    m_publisher.reset();
    m_acceptor.Close();
}

std::string SrtIngest::describe() const {
    if (caller())
        return "MPEG-TS over SRT (live mode), calling the encoder at " + m_host + ":" + std::to_string(m_port);
    return "MPEG-TS pushed over SRT (live mode) to UDP port " + std::to_string(m_bound) +
           " (ffmpeg -re -i in.ts -c copy -f mpegts srt://127.0.0.1:" + std::to_string(m_bound) + ")";
}

int SrtIngest::handle_input(int fd) {
    // The acceptor is opened in listener mode alone, so its handle is compared only there; every
    // other input event belongs to the publisher.
    if (!caller() && fd == m_acceptor.GetHandle())
        accept();
    else
        readPublisher();
    return 0;
}

// Write events are requested only for an outgoing call, to learn when it has connected. Once the
// status is 0 they have done their work and are unregistered, leaving the read events.
int SrtIngest::handle_output(int) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_publisher || m_connected)
        return 0;
    if (m_publisher->GetConnectStatus() == 0) {
        m_connected = true;
        UnregisterSock(*m_publisher, Darazad::Quorix::MASK_WRITE);
        say("connected to the SRT encoder at %s", m_peer.c_str());
    }
    return 0;
}

int SrtIngest::handle_exception(int fd) {
    std::lock_guard<std::mutex> l(m_lock);
    // The handle is compared because the event may belong to a connection that has already been
    // replaced.
    if (m_publisher && fd == m_publisher->GetHandle()) {
        // Logs why the handshake failed (a wrong passphrase, say).
        if (!m_connected)
            m_publisher->GetConnectStatus();
        endPublisher(m_connected ? "disconnected" : "could not be reached");
    }
    return 0;
}

int64_t SrtIngest::handle_timeout(long) {
    std::lock_guard<std::mutex> l(m_lock);
    // By the time the timer fires, stop() may have begun or a connection may exist; neither may be
    // followed by another call.
    if (!m_stopping && !m_publisher)
        call();
    return -1; // once
}

void SrtIngest::accept() {
    for (;;) {
        auto stream = std::make_unique<CZurtStream>();
        CSockAddrIPv4 remote;
        if (m_acceptor.Accept(*stream, &remote) != 0)
            return;
        std::lock_guard<std::mutex> l(m_lock);
        if (m_publisher) {
            say("SRT publisher %s refused: %s is publishing", peerText(remote).c_str(), m_peer.c_str());
            continue; // closed with the stream object
        }
        m_publisher = std::move(stream);
        m_peer = peerText(remote);
        m_bytes = 0;
        // An accepted stream is already connected, unlike one from call(), which waits for
        // handle_output to say so.
        m_connected = true;
        // The publisher is stored before it is registered, so a callback that comes at once waits
        // for the lock and then finds it.
        if (RegisterSock(*m_publisher, Darazad::Quorix::MASK_READ, 0) != 0) {
            m_publisher.reset();
            continue;
        }
        char id[600] = "";
        m_publisher->GetStreamId(id, sizeof id);
        say("SRT publisher %s connected%s%s", m_peer.c_str(), *id ? ", stream id " : "", id);
    }
}

// Under m_lock.
void SrtIngest::call() {
    auto stream = std::make_unique<CZurtStream>();
    CSockAddrIPv4 remote;
    remote.SetAddr(m_host.c_str(), static_cast<unsigned short>(m_port));
    m_peer = m_host + ":" + std::to_string(m_port);
    m_bytes = 0;
    m_connected = false;
    // The stream is still local here, so a failure frees it on return and leaves m_publisher
    // empty, as handle_timeout requires before it calls again.
    if (!m_config.apply(*stream) || stream->Connect(remote, nullptr) != 0) {
        say("cannot call the SRT encoder at %s; again in %d s", m_peer.c_str(), static_cast<int>(kRecallUs / 1000000));
        SetTimer(kRecallUs);
        return;
    }
    m_publisher = std::move(stream);
    if (RegisterSock(*m_publisher, Darazad::Quorix::MASK_READ | Darazad::Quorix::MASK_WRITE, 0) != 0) {
        m_publisher.reset();
        SetTimer(kRecallUs);
    }
}

void SrtIngest::readPublisher() {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_publisher)
        return;
    uint8_t buf[kMaxMessage];
    for (int i = 0; i < kReadsPerCall; ++i) {
        const int n = m_publisher->Recvmsg(reinterpret_cast<char*>(buf), sizeof buf);
        // Zero means no message is waiting and the connection stays; a negative result ends it.
        // The loop also stops after 256 messages, at most 256 * 1456 = 372736 bytes per callback.
        if (n == 0)
            return;
        if (n < 0) {
            endPublisher("disconnected");
            return;
        }
        m_bytes += static_cast<uint64_t>(n);
        m_input.feed(buf, static_cast<size_t>(n));
    }
}

// Under m_lock.
void SrtIngest::endPublisher(const char* why) {
    if (m_connected)
        m_input.finish(); // its last frame is complete
    // The socket leaves the reactor while the stream object still exists; the reset then destroys
    // it.
    RemoveSock(*m_publisher);
    m_publisher.reset();
    if (caller()) {
        say("SRT encoder %s %s after %llu bytes; calling again in %d s", m_peer.c_str(), why,
            static_cast<unsigned long long>(m_bytes), static_cast<int>(kRecallUs / 1000000));
        if (!m_stopping)
            SetTimer(kRecallUs);
    } else {
        say("SRT publisher %s %s after %llu bytes; waiting for the next", m_peer.c_str(), why,
            static_cast<unsigned long long>(m_bytes));
    }
    m_connected = false;
}

} // namespace LiveRelay
