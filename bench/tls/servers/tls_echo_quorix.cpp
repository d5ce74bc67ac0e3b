// TLS echo server on the Quorix reactor: CSslAsyncAcceptor runs the server
// handshakes on reactor events, each finished connection is a
// CSslAsyncStream registered for Read with this handler. Every byte
// received is sent back; what the socket does not take at once is kept and
// sent when it becomes writable, reading from that connection pausing
// meanwhile. The server session cache and tickets are on, as in the Asio
// peer. Only errors are logged: at Info and Warn the library writes a line
// per handshake step and per reset client, which the peer does not do.
// SIGINT or SIGTERM stops it.
#include "TlsServerArgs.h"

#include <Quorix/Quorix.h>

#include <Darazad/Ostra/Log.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace Darazad::Quorix;

namespace {

// Option 0 (session reuse): the server cache on (any bit), bit 2 tickets.
constexpr int kSessionCacheAndTickets = 1 | 2;
// Option 1 (certificate): bit 2, present the object's certificate and key.
constexpr int kPresentCertificate = 2;

// One accepted connection. Its callbacks never overlap (the reactor
// dispatches one socket on one worker at a time), so it needs no lock.
constexpr int kPerAddressCap = 7; // acceptor option: handshakes in flight from one address
constexpr int kNoDelay = 8;       // acceptor option: TCP_NODELAY on the accepted connections

struct Conn {
    explicit Conn(CSslAsyncStream* s) : stream(s) {}
    std::unique_ptr<CSslAsyncStream> stream;
    std::string pending; // bytes the socket did not take yet
    size_t sent = 0;     // of `pending`
};

class TlsEchoServer : public CNetHandler {
public:
    explicit TlsEchoServer(size_t max_fd) : m_conns(max_fd) {}

    // `backlog`: handshakes and finished connections held at once;
    // `per_addr_cap`: handshakes in flight from one address (0: no cap).
    bool Start(const tlsbench::Args& a, unsigned int backlog, int per_addr_cap) {
        auto* cert = new CSslX509();
        if (cert->SetCert(a.cert.c_str(), a.key.c_str()) != 0) {
            delete cert;
            fprintf(stderr, "tls_echo_quorix: cannot load %s and %s\n", a.cert.c_str(), a.key.c_str());
            return false;
        }
        m_acceptor.SetOption(1, kPresentCertificate, cert); // takes the object
        m_acceptor.SetOption(0, kSessionCacheAndTickets, nullptr);
        // As the peer does: a small echo must not wait behind the
        // unacknowledged session tickets (Nagle).
        m_acceptor.SetOption(kNoDelay, 1, nullptr);
        m_acceptor.SetOption(kPerAddressCap, per_addr_cap, nullptr);
        m_acceptor.SetBacklog(backlog);
        CSockAddrIPv4 local("127.0.0.1", static_cast<unsigned short>(a.port));
        return m_acceptor.Open(local) == 0 && RegisterSock(m_acceptor, MASK_READ, 0) == 0;
    }

    void Stop() {
        RemoveSock(m_acceptor);
        for (auto& slot : m_conns) {
            if (Conn* c = slot.exchange(nullptr)) {
                RemoveSock(*c->stream);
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
            acceptAll();
            return 0;
        }
        Conn* c = conn(fd);
        if (c)
            echo(fd, c);
        return 0;
    }

    int handle_output(int fd) override {
        Conn* c = conn(fd);
        if (!c)
            return 0;
        while (c->sent < c->pending.size()) {
            const int w = c->stream->Send(c->pending.data() + c->sent,
                                          static_cast<unsigned int>(c->pending.size() - c->sent));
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
        UnregisterSock(*c->stream, MASK_WRITE);
        RegisterSock(*c->stream, MASK_READ, 0); // input the session holds is reported at once
        return 0;
    }

    int handle_close(CNetHandler*) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_closed = true;
        m_cv.notify_all();
        return 0;
    }

private:
    static constexpr unsigned int kChunk = tlsbench::kBufferSize;

    // One read per event, as the peer does per completion (input the
    // session still holds brings handle_input again), its bytes sent back;
    // pauses at a send the socket does not take.
    void echo(int fd, Conn* c) {
        const int w = echo_once(fd, c);
        if (w > 0) {
            UnregisterSock(*c->stream, MASK_READ);
            RegisterSock(*c->stream, MASK_WRITE, 0);
        }
    }

    // The first read of a connection not yet registered; false when it was
    // dropped or waits for writability (registered for it).
    bool first_echo(int fd, Conn* c) {
        const int w = echo_once(fd, c);
        if (w < 0)
            return false;
        if (w > 0 && RegisterSock(*c->stream, MASK_WRITE, 0) != 0)
            drop(fd, c);
        return w == 0;
    }

    // One read and its echo: 0 done (or nothing to read), 1 part of it kept
    // for writability, -1 dropped.
    int echo_once(int fd, Conn* c) {
        char* buf = buffer();
        const int n = c->stream->Recv(buf, kChunk);
        if (n < 0) {
            drop(fd, c);
            return -1;
        }
        if (n == 0)
            return 0;
        const int w = c->stream->Send(buf, static_cast<unsigned int>(n));
        if (w < 0) {
            drop(fd, c);
            return -1;
        }
        if (w == n)
            return 0;
        // Keep the rest and wait for the socket to take it (the same bytes
        // first, as TLS requires); stop reading until then.
        c->pending.assign(buf + w, static_cast<size_t>(n - w));
        c->sent = 0;
        return 1;
    }

    void acceptAll() {
        while (CSslAsyncStream* s = m_acceptor.Accept(nullptr)) {
            auto c = std::make_unique<Conn>(s);
            const int fd = s->GetHandle();
            if (fd < 0 || static_cast<size_t>(fd) >= m_conns.size())
                continue; // beyond the table: dropped (closed with the stream)
            Conn* raw = c.release();
            m_conns[static_cast<size_t>(fd)].store(raw);
            // As the peer starts its first read as soon as its handshake
            // ends: the client's first request mostly came with its
            // Finished and waits inside the session. Read before the
            // registration, which would hand it to another callback.
            if (!first_echo(fd, raw))
                continue;
            if (RegisterSock(*raw->stream, MASK_READ, 0) != 0)
                drop(fd, raw);
        }
    }

    Conn* conn(int fd) {
        return fd >= 0 && static_cast<size_t>(fd) < m_conns.size() ? m_conns[static_cast<size_t>(fd)].load() : nullptr;
    }

    // Called from the connection's own callback: the removal takes effect
    // when it returns, and the descriptor closes with the stream.
    void drop(int fd, Conn* c) {
        Conn* expected = c;
        if (!m_conns[static_cast<size_t>(fd)].compare_exchange_strong(expected, nullptr))
            return;
        RemoveSock(*c->stream);
        delete c;
    }

    // Per-worker receive buffer.
    static char* buffer() {
        thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
        return buf.get();
    }

    CSslAsyncAcceptor m_acceptor;
    std::vector<std::atomic<Conn*>> m_conns;
    std::vector<std::unique_ptr<Conn>> m_retired;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_closed = false;
};

size_t raiseFdLimit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<size_t>(rl.rlim_cur);
}

} // namespace

int main(int argc, char** argv) {
    const tlsbench::Args args = tlsbench::parseArgs(argc, argv, "tls_echo_quorix");
    // Signals are taken by this thread, blocked before any other starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR);
    const size_t max_fd = raiseFdLimit();
    if (CNetThread::CreateThreadPool(0x80000000u | static_cast<unsigned int>(args.threads), false) != 0) {
        fprintf(stderr, "tls_echo_quorix: cannot start the thread pool\n");
        return 1;
    }
    auto* server = new TlsEchoServer(max_fd);
    // Beyond the common arguments, for the handshake flood (handshake_flood.py).
    const unsigned int backlog = static_cast<unsigned int>(
        std::stoul(bench::option(argc, argv, "--backlog", std::to_string(tlsbench::kBacklog))));
    const int per_addr_cap = std::stoi(bench::option(argc, argv, "--per-addr-cap", "0"));
    const bool started = server->Start(args, backlog, per_addr_cap);
    if (started)
        tlsbench::announce("tls_echo_quorix", args, args.threads < 2 ? 2 : args.threads);
    else
        fprintf(stderr, "tls_echo_quorix: cannot listen on port %d\n", args.port);
    int sig = 0;
    if (started)
        sigwait(&stop_signals, &sig);
    server->Stop();
    server->WaitClosed();
    CNetThread::DestroyThreadPool();
    delete server;
    return started ? 0 : 1;
}
