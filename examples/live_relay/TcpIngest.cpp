/*
 * Accepts TCP connections and feeds the bytes of one publisher at a time into a published stream.
 * The reactor's callbacks drive it: input on the acceptor leads to accept(), input on the
 * publisher's socket to readPublisher(), whose result is the next timeout. m_lock guards the
 * publisher, its stream and its counters, which are set up together in accept() and given up
 * together in dropPublisher(). A disconnect, a takeover and a missed deadline all end in
 * dropPublisher().
 */
#include "TcpIngest.h"

#include "Listen.h"
#include "PeerText.h"
#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <vector>

using Darazad::Quorix::CSockAddrStorage;
using Darazad::Quorix::CSockStream;

namespace LiveRelay {

namespace {

constexpr unsigned int kReadChunk = 64 * 1024;
// Reads per callback, so that a fast publisher does not hold a worker.
constexpr int kReadsPerCall = 16;

} // namespace

TcpIngest::TcpIngest(StreamRegistry& streams, const std::string& bind, int port, const PublisherPolicy& policy)
    : m_streams(streams), m_bind(bind), m_port(port), m_policy(policy) {}

TcpIngest::~TcpIngest() = default;

bool TcpIngest::start() {
    if (!listenOn(
            m_bind, m_port, "a TCP publisher", m_acceptor,
            [&](const Darazad::Quorix::CSockAddr& local, bool v6only) { return m_acceptor.Open(local, v6only); },
            m_bound))
        return false;
    if (RegisterSock(m_acceptor, Darazad::Quorix::MASK_READ, 0) != 0) {
        sayError("cannot register the publisher listener");
        return false;
    }
    return true;
}

void TcpIngest::stop() {
    RemoveSock(m_acceptor);
    {
        // The lock is held just for this block: a callback still running may need it to finish, so
        // it must be free again before closeAndWait().
        std::lock_guard<std::mutex> l(m_lock);
        if (m_publisher)
            RemoveSock(*m_publisher);
    }
    closeAndWait();
    if (m_stream)
        m_streams.unpublish(m_stream);
    m_stream.reset();
    m_publisher.reset();
    m_acceptor.Close();
}

// The port shown is the bound one, which is still -1 before start().
std::string TcpIngest::describe() const {
    return "MPEG-TS pushed to TCP port " + std::to_string(m_bound) + " (ffmpeg -re -i in.ts -c copy -f mpegts tcp://" +
           "127.0.0.1:" + std::to_string(m_bound) + ")";
}

int TcpIngest::handle_input(int fd) {
    if (fd == m_acceptor.GetHandle()) {
        accept();
        return 0;
    }
    return readPublisher(fd);
}

int TcpIngest::handle_input_timeout(int fd) {
    std::lock_guard<std::mutex> l(m_lock);
    // Each read puts the timer at the deadline of the last valid TS, so a
    // timer that fires means the deadline has come.
    if (m_publisher && m_publisher->GetHandle() == fd)
        dropPublisher(l, "sent no valid TS in time");
    return 0;
}

void TcpIngest::accept() {
    for (;;) {
        auto stream = std::make_unique<CSockStream>();
        CSockAddrStorage remote;
        if (m_acceptor.Accept(*stream, &remote) != 0)
            return;
        // Taken anew for each connection, so a waiting publisher callback can get in between two
        // accepts.
        std::lock_guard<std::mutex> l(m_lock);
        const auto now = PublisherPolicy::Clock::now();
        if (m_publisher) {
            if (!m_policy.takesOver(m_sentValid, m_lastValid, now)) {
                sayWarn("publisher %s refused: %s is publishing", peerText(remote).c_str(), m_peer.c_str());
                continue; // closed with the stream object
            }
            // The old publisher goes first: dropPublisher() works on m_stream and logs m_peer and
            // m_bytes, which are all overwritten below.
            dropPublisher(l, ("replaced by " + peerText(remote)).c_str());
        }
        std::string why;
        m_stream = m_streams.publish(kDefaultStream, why);
        if (!m_stream) {
            sayWarn("publisher %s refused: %s", peerText(remote).c_str(), why.c_str());
            continue;
        }
        m_publisher = std::move(stream);
        m_peer = peerText(remote);
        m_bytes = 0;
        m_sentValid = false;
        m_lastValid = now;
        // Passing the same time twice gives the new publisher the full allowance, counted from its
        // connection, to send its first valid TS.
        if (RegisterSock(*m_publisher, Darazad::Quorix::MASK_READ, m_policy.timeLeftUs(now, now)) != 0) {
            // Nothing has been fed and the socket is not registered, so undoing the publication
            // and closing the socket is enough here.
            m_streams.unpublish(m_stream);
            m_stream.reset();
            m_publisher.reset();
            continue;
        }
        sayInfo("publisher %s connected", m_peer.c_str());
    }
}

int TcpIngest::readPublisher(int fd) {
    std::lock_guard<std::mutex> l(m_lock);
    // A publisher replaced meanwhile may still have had a callback queued.
    if (!m_publisher || m_publisher->GetHandle() != fd)
        return -1;
    std::vector<uint8_t> buf(kReadChunk);
    for (int i = 0; i < kReadsPerCall; ++i) {
        // Zero ends this round of reads and keeps the publisher; a negative result drops it.
        const int n = m_publisher->Recv(reinterpret_cast<char*>(buf.data()), kReadChunk);
        if (n == 0)
            break;
        if (n < 0) {
            dropPublisher(l, "disconnected");
            return -1;
        }
        m_bytes += static_cast<uint64_t>(n);
        if (m_stream->input().feed(buf.data(), static_cast<size_t>(n)) > 0) {
            m_sentValid = true;
            m_lastValid = PublisherPolicy::Clock::now();
        }
    }
    // Bytes that are no stream do not put the deadline off.
    const int left = m_policy.timeLeftUs(m_lastValid, PublisherPolicy::Clock::now());
    // The time left becomes the next timeout. It is measured from m_lastValid, so a publisher that
    // keeps sending garbage still runs out of time.
    if (left > 0)
        return left;
    dropPublisher(l, "sent no valid TS in time");
    return -1;
}

// The lock parameter is unused and makes callers show that they hold a lock. The order matters:
// finish() needs the stream before it is reset, and RemoveSock() needs the socket object before it
// is destroyed. m_peer and m_bytes are left alone for the log line.
void TcpIngest::dropPublisher(const std::lock_guard<std::mutex>&, const char* why) {
    // Its last frame is complete; the next publisher's stream is joined on.
    m_stream->input().finish();
    m_streams.unpublish(m_stream);
    m_stream.reset();
    RemoveSock(*m_publisher);
    m_publisher.reset();
    sayInfo("publisher %s %s after %llu bytes; waiting for the next", m_peer.c_str(), why,
            static_cast<unsigned long long>(m_bytes));
}

} // namespace LiveRelay
