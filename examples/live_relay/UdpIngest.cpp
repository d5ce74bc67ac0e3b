/*
 * Feeds the relay from a UDP socket that the reactor watches. start() parses the address, opens
 * the socket and registers it for reading; from then on handle_input() passes each datagram to the
 * RelayInput. stop() withdraws the registration before it closes the descriptor, so the reactor
 * never watches a closed one.
 */
#include "UdpIngest.h"

#include "Options.h"
#include "RelayInput.h"
#include "Say.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/Types.h>

#include <vector>

using Darazad::Quorix::CSockAddrIPv4;

namespace LiveRelay {

namespace {

constexpr unsigned int kMaxDatagram = 65536;
constexpr int kReadsPerCall = 64;
// Room for bursts while a worker is busy elsewhere.
constexpr unsigned int kReceiveBuffer = 4u << 20;

} // namespace

UdpIngest::UdpIngest(RelayInput& input, const std::string& addrPort) : m_input(input), m_addrPort(addrPort) {}

bool UdpIngest::start() {
    const size_t colon = m_addrPort.rfind(':');
    int port = 0;
    CSockAddrIPv4 local;
    if (colon == std::string::npos || !parsePort(m_addrPort.substr(colon + 1), port) || port == 0 ||
        local.SetAddr(m_addrPort.substr(0, colon).c_str(), static_cast<unsigned short>(port)) != 0) {
        say("bad UDP address %s (want IPv4 ADDR:PORT)", m_addrPort.c_str());
        return false;
    }
    // Shared with other receivers of the same group or port.
    if (m_sock.Open(&local, true) != 0) {
        say("cannot receive UDP on %s", m_addrPort.c_str());
        return false;
    }
    m_sock.SetSockRecvBuf(kReceiveBuffer);
    if (RegisterSock(m_sock, Darazad::Quorix::MASK_READ, 0) != 0) {
        say("cannot register the UDP socket");
        return false;
    }
    return true;
}

void UdpIngest::stop() {
    RemoveSock(m_sock);
    closeAndWait();
    m_sock.Close();
}

std::string UdpIngest::describe() const {
    return "MPEG-TS over UDP to " + m_addrPort;
}

int UdpIngest::handle_input(int) {
    // Larger than the biggest UDP payload, so no datagram is cut. Each read overwrites the buffer,
    // so feed() must be done with the bytes when it returns.
    std::vector<uint8_t> buf(kMaxDatagram);
    // The bound keeps a fast sender from holding this worker indefinitely.
    for (int i = 0; i < kReadsPerCall; ++i) {
        const int n = m_sock.Recv(reinterpret_cast<char*>(buf.data()), kMaxDatagram, nullptr);
        if (n <= 0)
            break; // nothing more now, or a datagram that could not be taken
        m_input.feed(buf.data(), static_cast<size_t>(n));
    }
    return 0;
}

} // namespace LiveRelay
