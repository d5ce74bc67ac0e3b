// A TCP echo server on the Quorix reactor.
//
//   echo_server [--port P] [--threads N] [--ipv6]
//
// Every byte received is sent back. What a socket does not take at once is
// kept and sent when the socket becomes writable; meanwhile reading from that
// connection pauses, so a client that does not read cannot grow the server's
// memory. SIGINT or SIGTERM stops it cleanly. Console commands ("qrx -h",
// "help") are read from standard input; its end does not stop the server.
#include "../ExampleArgs.h"
#include <Quorix/Quorix.h>

#include <Darazad/Component/Console.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

struct Options {
    unsigned short port = 7000;
    unsigned int threads = 0;
    bool ipv6 = false;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            if (!argNumber(argv[++i], 0, 65535, o.port))
                return false;
        } else if (a == "--threads" && i + 1 < argc) {
            if (!argNumber(argv[++i], 1, 256, o.threads))
                return false;
        } else if (a == "--ipv6")
            o.ipv6 = true;
        else
            return false;
    }
    return true;
}

// One accepted connection. Its callbacks never overlap (the reactor
// dispatches one socket on one worker at a time), so it needs no lock.
struct Conn {
    CSockStream stream;
    std::string pending; // bytes the socket did not take yet
    size_t sent = 0;     // of `pending`
};

class EchoServer : public CNetHandler {
public:
    explicit EchoServer(size_t max_fd) : m_conns(max_fd) {}

    bool Start(const Options& o) {
        int r;
        if (o.ipv6) {
            CSockAddrIPv6 local("::", o.port);
            r = m_acceptor.Open(local, false);
        } else {
            CSockAddrIPv4 local("0.0.0.0", o.port);
            r = m_acceptor.Open(local);
        }
        return r == 0 && RegisterSock(m_acceptor, MASK_READ, 0) == 0;
    }

    void Stop() {
        RemoveSock(m_acceptor);
        for (auto& slot : m_conns) {
            if (Conn* c = slot.exchange(nullptr)) {
                RemoveSock(c->stream);
                m_retired.emplace_back(c); // freed once no callback can run
            }
        }
        Close();
    }

    void WaitClosed() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [&] { return m_closed; });
    }

    int handle_input(int fd) override {
        if (fd == m_acceptor.GetHandle()) {
            accept_all();
            return 0;
        }
        Conn* c = conn(fd);
        if (!c)
            return 0;
        for (;;) {
            int n = c->stream.Recv(m_buf_for(fd), kChunk);
            if (n < 0) {
                drop(fd, c);
                return 0;
            }
            if (n == 0)
                return 0;
            int w = c->stream.Send(m_buf_for(fd), static_cast<unsigned int>(n));
            if (w < 0) {
                drop(fd, c);
                return 0;
            }
            if (w < n) {
                // Keep the rest and wait for the socket to take it; stop
                // reading until then.
                c->pending.assign(m_buf_for(fd) + w, static_cast<size_t>(n - w));
                c->sent = 0;
                UnregisterSock(c->stream, MASK_READ);
                RegisterSock(c->stream, MASK_WRITE, 0);
                return 0;
            }
            // A short read took all there was: the reactor calls again when
            // more comes, so another receive would only find it empty.
            if (static_cast<unsigned int>(n) < kChunk)
                return 0;
        }
    }

    int handle_output(int fd) override {
        Conn* c = conn(fd);
        if (!c)
            return 0;
        while (c->sent < c->pending.size()) {
            int w = c->stream.Send(c->pending.data() + c->sent, static_cast<unsigned int>(c->pending.size() - c->sent));
            if (w < 0) {
                drop(fd, c);
                return 0;
            }
            if (w == 0)
                return 0;
            c->sent += static_cast<size_t>(w);
        }
        c->pending.clear();
        c->sent = 0;
        UnregisterSock(c->stream, MASK_WRITE);
        RegisterSock(c->stream, MASK_READ, 0);
        return 0;
    }

    int handle_close(CNetHandler*) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_closed = true;
        m_cv.notify_all();
        return 0;
    }

private:
    static constexpr unsigned int kChunk = 64 * 1024;

    void accept_all() {
        for (;;) {
            auto c = std::make_unique<Conn>();
            if (m_acceptor.Accept(c->stream, nullptr) != 0)
                return;
            int fd = c->stream.GetHandle();
            if (fd < 0 || static_cast<size_t>(fd) >= m_conns.size())
                continue; // beyond the table: dropped (closed by the stream)
            c->stream.SetSockNoDelay(true);
            Conn* raw = c.release();
            m_conns[fd].store(raw);
            if (RegisterSock(raw->stream, MASK_READ, 0) != 0)
                drop(fd, raw);
        }
    }

    Conn* conn(int fd) { return fd >= 0 && static_cast<size_t>(fd) < m_conns.size() ? m_conns[fd].load() : nullptr; }

    // Called from the connection's own callback: the removal takes effect
    // when it returns, and the descriptor closes with the stream.
    void drop(int fd, Conn* c) {
        Conn* expected = c;
        if (!m_conns[fd].compare_exchange_strong(expected, nullptr))
            return;
        RemoveSock(c->stream);
        delete c;
    }

    // Per-worker receive buffer.
    char* m_buf_for(int) {
        thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
        return buf.get();
    }

    CSockAcceptor m_acceptor;
    std::vector<std::atomic<Conn*>> m_conns;
    std::vector<std::unique_ptr<Conn>> m_retired;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_closed = false;
};

size_t raise_fd_limit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<size_t>(rl.rlim_cur);
}

} // namespace

int main(int argc, char** argv) {
    Options opts;
    if (!parse(argc, argv, opts)) {
        std::fprintf(stderr, "usage: %s [--port P] [--threads N] [--ipv6]\n", argv[0]);
        return 2;
    }
    // Signals are taken by a thread of our own, before any other thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const size_t max_fd = raise_fd_limit();
    unsigned int threads = opts.threads ? (0x80000000u | opts.threads) : 1;
    if (CNetThread::CreateThreadPool(threads, false) != 0) {
        std::fprintf(stderr, "cannot start the thread pool\n");
        return 1;
    }
    auto* server = new EchoServer(max_fd);
    if (!server->Start(opts)) {
        std::fprintf(stderr, "cannot listen on port %u\n", opts.port);
        server->Stop();
        server->WaitClosed();
        delete server;
        CNetThread::DestroyThreadPool();
        return 1;
    }
    std::printf("echo server on port %u (%s)\n", opts.port, opts.ipv6 ? "IPv6 and IPv4" : "IPv4");
    std::fflush(stdout);

    std::thread console([] {
        Darazad::Component::IConsole* c = Darazad::Component::getLocalConsole();
        c->runStream(std::cin);
        c->release();
    });
    console.detach(); // blocked on standard input; it ends with the process

    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::printf("signal %d: stopping\n", sig);
    server->Stop();
    server->WaitClosed();
    CNetThread::DestroyThreadPool();
    delete server;
    return 0;
}
