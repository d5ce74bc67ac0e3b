// Guide step 5: UDP. An echo of datagrams on the reactor, and a multicast
// group that this host sends to and receives from.
//
//   udp echo [PORT]   send every datagram back to its sender, until SIGINT or SIGTERM
//   udp multicast     join 239.255.42.42, send three datagrams to it, receive them
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Darazad::Quorix;

namespace {

// [udp-echo]
// One socket, registered for Read: each callback takes what has arrived.
class DatagramEcho : public CNetHandler {
public:
    bool Open(unsigned short port) {
        CSockAddrIPv4 any("0.0.0.0", port);
        return m_socket.Open(&any) == 0 && RegisterSock(m_socket, MASK_READ, 0) == 0;
    }
    unsigned short Port() {
        CSockAddrIPv4 local;
        return m_socket.GetLocalAddr(&local) == 0 ? local.GetPort() : 0;
    }
    int handle_input(int) override {
        char buf[65536];
        CSockAddrIPv4 from;
        int n;
        while ((n = m_socket.Recv(buf, sizeof buf, &from)) > 0) // 0: nothing more now
            m_socket.Send(buf, static_cast<unsigned int>(n), &from);
        return 0;
    }
    void Stop() {
        RemoveSock(m_socket);
        Close();
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    CSockDgram m_socket;
};
// [udp-echo]

int echo(unsigned short port) {
    Guide::BlockStopSignals();
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    auto* udp = new DatagramEcho;
    const bool open = udp->Open(port);
    if (open) {
        std::printf("udp: echoing on port %u\n", udp->Port());
        std::fflush(stdout);
        Guide::WaitForStopSignal();
    }
    udp->Stop();
    CNetThread::DestroyThreadPool();
    return open ? 0 : 1;
}

int multicast() {
    if (CNetThread::CreateThreadPool(1, false) != 0)
        return 1;
    int received = 0;
    {
        // [udp-multicast]
        // Opening on a group address binds its port and joins the group on
        // the default interface.
        CSockAddrIPv4 group("239.255.42.42", 0);
        CSockDgram receiver;
        if (receiver.Open(&group, true) != 0) {
            std::fprintf(stderr, "udp: cannot join %s (no multicast route?)\n", "239.255.42.42");
            CNetThread::DestroyThreadPool();
            return 77; // nothing to try on this host
        }
        CSockAddrIPv4 bound;
        receiver.GetLocalAddr(&bound);
        group.SetPort(bound.GetPort());

        // The sender's datagrams stay on this host (time-to-live 0) and come
        // back to its members here (loop).
        CSockDgram sender;
        sender.Open(nullptr);
        sender.SetRemote(&group); // a group is not connected to: Send() goes to it
        sender.SetMulticastTTL(0);
        sender.SetMulticastLoop(true);
        for (int i = 0; i < 3; ++i) {
            char text[32];
            const int len = std::snprintf(text, sizeof text, "datagram %d", i);
            sender.Send(text, static_cast<unsigned int>(len), nullptr);
        }
        char buf[1500];
        CSockAddrIPv4 from;
        int n;
        while (received < 3 && (n = receiver.Recv_r(buf, sizeof buf - 1, &from, 2 * 1000 * 1000)) > 0) {
            buf[n] = '\0';
            char ip[16];
            std::printf("udp: %s from %s:%u\n", buf, from.GetIpStr(ip, sizeof ip), from.GetPort());
            ++received;
        }
        // [udp-multicast]
    }
    CNetThread::DestroyThreadPool();
    return received == 3 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "echo") == 0)
        return echo(static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0));
    if (argc == 2 && std::strcmp(argv[1], "multicast") == 0)
        return multicast();
    std::fprintf(stderr, "usage: udp echo [PORT] | udp multicast\n");
    return 2;
}
