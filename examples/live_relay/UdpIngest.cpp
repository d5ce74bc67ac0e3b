/*
 * Feeds the datagrams of one socket into a stream that is published only while input comes.
 * start() opens and registers the socket and sets a timer; handle_input() publishes the stream on
 * the first datagram and feeds it, and handle_timeout() takes it down after silence, so that the
 * next datagram publishes again. Both share m_stream and m_lastValid under m_lock, while stop()
 * uses the stream without the lock and therefore only after closeAndWait().
 */
#include "UdpIngest.h"

#include "PeerText.h"
#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"

#include <Quorix/Types.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace LiveRelay {

namespace {

// UDP's length field has 16 bits, so a datagram of the largest size still fits whole.
constexpr unsigned int kMaxDatagram = 65536;
// Bounds one call, so that a steady flow does not hold the worker and m_lock without end.
constexpr int kReadsPerCall = 64;
// Room for bursts while a worker is busy elsewhere.
constexpr unsigned int kReceiveBuffer = 4u << 20;
// How often the input is looked at for having gone quiet.
constexpr int64_t kCheckUs = 250 * 1000;

} // namespace

UdpIngest::UdpIngest(StreamRegistry& streams, const std::string& addrPort, std::chrono::milliseconds timeout)
    : m_streams(streams), m_addrPort(addrPort), m_timeout(timeout) {}

bool UdpIngest::start() {
    std::string host;
    int port = 0;
    std::unique_ptr<Darazad::Quorix::CSockAddr> local;
    // A text that does not split and a port of 0 both leave `local` null, so one message covers
    // them.
    if (splitHostPort(m_addrPort, host, port) && port > 0)
        local = makeAddress(host, port);
    if (!local) {
        sayError("bad UDP address %s (want ADDR:PORT or [IPv6]:PORT)", m_addrPort.c_str());
        return false;
    }
    // Shared with other receivers of the same group or port.
    errno = 0;
    // errno was cleared just before, so a failure that sets none reads "refused" and not the text
    // of an older error.
    if (m_sock.Open(local.get(), true) != 0) {
        sayError("cannot receive UDP on %s: %s", m_addrPort.c_str(), errno ? std::strerror(errno) : "refused");
        return false;
    }
    m_sock.SetSockRecvBuf(kReceiveBuffer);
    if (RegisterSock(m_sock, Darazad::Quorix::MASK_READ, 0) != 0) {
        sayError("cannot register the UDP socket");
        return false;
    }
    m_timer = SetTimer(kCheckUs);
    return true;
}

void UdpIngest::stop() {
    RemoveSock(m_sock);
    if (m_timer != -1)
        DestroyTimer(m_timer);
    closeAndWait();
    if (m_stream)
        m_streams.unpublish(m_stream);
    m_stream.reset();
    m_sock.Close();
}

std::string UdpIngest::describe() const {
    return "MPEG-TS over UDP to " + m_addrPort;
}

int UdpIngest::handle_input(int) {
    std::vector<uint8_t> buf(kMaxDatagram);
    std::lock_guard<std::mutex> l(m_lock);
    for (int i = 0; i < kReadsPerCall; ++i) {
        const int n = m_sock.Recv(reinterpret_cast<char*>(buf.data()), kMaxDatagram, nullptr);
        if (n <= 0)
            break; // nothing more now, or a datagram that could not be taken
        if (!m_stream) {
            std::string why;
            m_stream = m_streams.publish(kDefaultStream, why);
            if (!m_stream) {
                sayWarn("UDP input refused: %s", why.c_str());
                break;
            }
            // Starts the timeout even if this datagram holds no valid TS; with the old time left
            // in place, the next check could end the new stream at once.
            m_lastValid = std::chrono::steady_clock::now();
            sayInfo("UDP input on %s: datagrams come in", m_addrPort.c_str());
        }
        if (m_stream->input().feed(buf.data(), static_cast<size_t>(n)) > 0)
            m_lastValid = std::chrono::steady_clock::now();
    }
    return 0;
}

int64_t UdpIngest::handle_timeout(long) {
    std::lock_guard<std::mutex> l(m_lock);
    // The input is looked at every 250 ms, so a timeout of 1000 ms ends the stream roughly 1000 to
    // 1250 ms after the last valid TS.
    if (m_stream && std::chrono::steady_clock::now() - m_lastValid >= m_timeout) {
        m_stream->input().finish(); // its last frame is complete
        m_streams.unpublish(m_stream);
        m_stream.reset();
        sayInfo("UDP input on %s: no valid TS for %lld ms; waiting for more", m_addrPort.c_str(),
                static_cast<long long>(m_timeout.count()));
    }
    return 0;
}

} // namespace LiveRelay
