// Guide step 3: a TCP echo server on the reactor, and a blocking client.
//
//   tcp_echo server [PORT]         echo every connection until SIGINT or SIGTERM
//                                  (port 0 or none: any free port, printed)
//   tcp_echo client HOST PORT TEXT send TEXT, print what comes back
#include "EchoConnection.h"
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Darazad::Quorix;

namespace {

// [tcp-server]
// The listening socket is registered for Read: handle_input() is called
// when connections are waiting, and accepts them all.
class EchoServer : public CNetHandler {
public:
    explicit EchoServer(Guide::LiveSet& connections) : m_connections(connections) {}

    bool Open(unsigned short port) {
        CSockAddrIPv4 any("0.0.0.0", port);
        return m_acceptor.Open(any) == 0 && RegisterSock(m_acceptor, MASK_READ, 0) == 0;
    }
    unsigned short Port() {
        CSockAddrIPv4 local;
        return m_acceptor.GetLocalAddr(&local) == 0 ? local.GetPort() : 0;
    }
    int handle_input(int) override {
        while (CSockStream* stream = m_acceptor.Accept(nullptr))
            (new Guide::EchoConnection<CSockStream>(stream, m_connections))->Start();
        return 0;
    }
    // No new connections; every open one is asked to end.
    void Stop() {
        RemoveSock(m_acceptor);
        for (long id : m_connections.Ids())
            Notify(id, Guide::kStopConnection, 0);
        Close();
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    CSockAcceptor m_acceptor;
    Guide::LiveSet& m_connections;
};
// [tcp-server]

int server(unsigned short port) {
    // [tcp-main]
    Guide::BlockStopSignals(); // before the library starts its threads
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    Guide::LiveSet connections;
    auto* server = new EchoServer(connections);
    if (!server->Open(port)) {
        std::fprintf(stderr, "tcp_echo: cannot listen on port %u\n", port);
        server->Stop();
        CNetThread::DestroyThreadPool();
        return 1;
    }
    std::printf("tcp_echo: listening on port %u\n", server->Port());
    std::fflush(stdout);

    Guide::WaitForStopSignal();
    server->Stop();
    const bool drained = connections.WaitForEmpty(std::chrono::seconds(10));
    CNetThread::DestroyThreadPool();
    std::printf("tcp_echo: stopped\n");
    return drained ? 0 : 1;
    // [tcp-main]
}

// [tcp-client]
// A client that waits: synConnect() within 5 s, then Send_n() and Recv_n()
// with limits in microseconds.
int client(const char* host, unsigned short port, const std::string& text) {
    CSockAddrIPv4 remote;
    if (remote.SetAddr(host, port) != 0) // a literal or a host name
        return 1;
    CSockStream stream;
    if (stream.synConnect(remote, nullptr, 5000) != 0)
        return 1;
    const auto len = static_cast<unsigned int>(text.size());
    if (stream.Send_n(text.data(), len, 5 * 1000 * 1000) != static_cast<int>(len))
        return 1;
    std::string echo(len, '\0');
    unsigned int got = 0;
    while (got < len) {
        const int n = stream.Recv_n(&echo[got], len - got, 5 * 1000 * 1000);
        if (n <= 0)
            return 1; // time-out, close or failure
        got += static_cast<unsigned int>(n);
    }
    std::printf("%s\n", echo.c_str());
    return echo == text ? 0 : 1;
}
// [tcp-client]

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0)
        return server(static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0));
    if (argc == 5 && std::strcmp(argv[1], "client") == 0) {
        if (CNetThread::CreateThreadPool(1, false) != 0)
            return 1;
        const int r = client(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), argv[4]);
        CNetThread::DestroyThreadPool();
        return r;
    }
    std::fprintf(stderr, "usage: tcp_echo server [PORT] | tcp_echo client HOST PORT TEXT\n");
    return 2;
}
