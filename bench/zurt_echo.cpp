// Echo throughput through the reactor: the same handler serves transport
// streams and TCP streams; clients write a fixed load and read it back.
// Bytes per second count the payload once (what the clients sent).

#include "Zurt/Zurt.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>
#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockStream.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
namespace Z = Darazad::Zurt;

namespace {

// Benchmarks a reactor-driven echo server, with one set of templates covering both kinds of
// stream. BM_Echo starts an Echo on a free loopback port, and each iteration runs echoRound, in
// which several blocking clients send a load and compare what returns. On the server side,
// callbacks put accepted connections in a map keyed by descriptor, and serve moves bytes from a
// stream into its pending buffer and back out. One mutex guards the map and each connection has
// its own lock for its stream and buffer. The server deletes itself when its close completes, and
// BM_Echo waits for that before it destroys the pool.
constexpr int kConns = 4;
constexpr size_t kBytesPerConn = 8 << 20;

// These overloads hide the extra flags argument of one stream type, so that serve can be written
// once for both.
int sendSome(CSockStream& s, const char* p, size_t n) { return s.Send(p, static_cast<unsigned int>(n)); }
int sendSome(CZurtStream& s, const char* p, size_t n) { return s.Send(p, static_cast<unsigned int>(n), 0); }
int recvSome(CSockStream& s, char* p, size_t n) { return s.Recv(p, static_cast<unsigned int>(n)); }
int recvSome(CZurtStream& s, char* p, size_t n) { return s.Recv(p, static_cast<unsigned int>(n), 0); }

// Accepts, reads, writes back; what the stream does not take waits for Write.
template <class Acceptor, class Stream> class Echo : public CNetHandler {
public:
    // Returns the port the system chose, or 0 on failure, which BM_Echo checks before each round.
    unsigned short Start() {
        if (m_acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)) != 0)
            return 0;
        CSockAddrIPv4 bound;
        m_acceptor.GetLocalAddr(&bound);
        return RegisterSock(m_acceptor, MASK_READ, 0) == 0 ? bound.GetPort() : 0;
    }
    // Streams are closed here, on the caller's thread: closing one from
    // handle_close while the library is being torn down would wait for the
    // teardown that waits for the worker.
    void Stop() {
        RemoveSock(m_acceptor);
        m_acceptor.Close();
        {
            std::lock_guard<std::mutex> l(m_mutex);
            for (auto& kv : m_conns)
                RemoveSock(kv.second->stream);
            m_conns.clear();
        }
        // Must come last: the close sequence ends in handle_close, which frees this object.
        Close();
    }
    int handle_close(CNetHandler*) override {
        // The pointer is copied out first because the member dies with the object. The flag is
        // raised after the delete, so whoever sees it knows the destructor has finished.
        std::atomic<bool>* gone = m_gone;
        delete this;
        *gone = true;
        return 0;
    }
    // Points to a flag owned by the caller, which must set it before Stop and keep the flag alive
    // until it turns true.
    std::atomic<bool>* m_gone = nullptr;
    int handle_input(int fd) override {
        if (fd == m_acceptor.GetHandle()) {
            // Accepts until Accept reports no more, so one event can take in several connections.
            // The unused Conn of the last attempt is freed by its unique_ptr.
            for (;;) {
                auto c = std::make_unique<Conn>();
                if (m_acceptor.Accept(c->stream, nullptr) != 0)
                    break;
                std::lock_guard<std::mutex> l(m_mutex);
                Conn* raw = c.get();
                // The entry goes into the map before the stream is registered, under the lock that
                // serve takes for its lookup, so the first event on the new descriptor finds it.
                // After the move c is empty, hence raw.
                m_conns[raw->stream.GetHandle()] = std::move(c);
                RegisterSock(raw->stream, MASK_READ, 0);
            }
            return 0;
        }
        return serve(fd);
    }
    // Read, write and exception events all lead to serve, which does whatever reading and writing
    // is possible at that moment.
    int handle_output(int fd) override { return serve(fd); }
    int handle_exception(int fd) override { return serve(fd); }

private:
    struct Conn {
        Stream stream;
        std::mutex lock;
        // Bytes read but not yet sent back, in arrival order.
        std::string pending;
        // Whether the stream is currently registered for write events; changed only in serve,
        // together with the registration.
        bool writing = false;
    };
    int serve(int fd) {
        Conn* c;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            auto it = m_conns.find(fd);
            // An event can arrive for a descriptor no longer in the map, for instance once Stop
            // has cleared it.
            if (it == m_conns.end())
                return 0;
            c = it->second.get();
        }
        std::lock_guard<std::mutex> l(c->lock);
        char buf[65536];
        int n;
        // Reads everything available before sending, so pending grows by as much as the client has
        // delivered.
        while ((n = recvSome(c->stream, buf, sizeof buf)) > 0)
            c->pending.append(buf, static_cast<size_t>(n));
        // Sent bytes are cut from the front: if 100000 are pending and 60000 are taken, the last
        // 40000 stay for the next write event.
        while (!c->pending.empty() && (n = sendSome(c->stream, c->pending.data(), c->pending.size())) > 0)
            c->pending.erase(0, static_cast<size_t>(n));
        // Touches the registration only on a change. Leftover bytes while not writing register for
        // write events; an emptied buffer while writing unregisters; otherwise nothing happens.
        if (!c->pending.empty() != c->writing) {
            c->writing = !c->writing;
            c->writing ? RegisterSock(c->stream, MASK_WRITE, 0) : UnregisterSock(c->stream, MASK_WRITE);
        }
        return 0;
    }

    Acceptor m_acceptor;
    std::mutex m_mutex;
    std::map<int, std::unique_ptr<Conn>> m_conns;
};

// Blocking client ends: TCP through the kernel, transport through its own
// blocking calls.
struct TcpClient {
    int fd = -1;
    bool Connect(unsigned short port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    int Send(const char* p, size_t n) { return static_cast<int>(send(fd, p, n, MSG_NOSIGNAL)); }
    int Recv(char* p, size_t n) { return static_cast<int>(recv(fd, p, n, 0)); }
    ~TcpClient() {
        if (fd >= 0)
            close(fd);
    }
};

// Has the same members as TcpClient, so echoRound accepts either. Its descriptor comes from the
// transport's own socket call and must go back through the transport's close.
struct ZurtClient {
    int fd = -1;
    bool Connect(unsigned short port) {
        fd = Z::socket(Z::ZURT_AF_INET, Z::ZURT_SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = Z::ZURT_AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return Z::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    int Send(const char* p, size_t n) { return Z::send(fd, p, static_cast<int>(n), 0); }
    int Recv(char* p, size_t n) { return Z::recv(fd, p, static_cast<int>(n), 0); }
    ~ZurtClient() {
        if (fd >= 0)
            Z::close(fd);
    }
};

// One round: every client writes its load and reads it back. False when a
// connection failed or bytes came back wrong.
template <class Client> bool echoRound(unsigned short port, const std::string& load) {
    // Atomic because all client threads and their writers may clear it. Nothing sets it back to
    // true within a round.
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConns; ++i) {
        threads.emplace_back([&] {
            Client c;
            if (!c.Connect(port)) {
                ok = false;
                return;
            }
            // Sending from a second thread lets the echo be read while the load is still going
            // out, so both directions are busy at once.
            std::thread writer([&] {
                for (size_t off = 0; off < load.size();) {
                    int n = c.Send(load.data() + off, load.size() - off);
                    if (n <= 0) {
                        ok = false;
                        return;
                    }
                    off += static_cast<size_t>(n);
                }
            });
            std::string back;
            back.reserve(load.size());
            char buf[65536];
            while (back.size() < load.size()) {
                int n = c.Recv(buf, sizeof buf);
                // A closed or failed connection leaves back short, and the comparison below then
                // fails the round.
                if (n <= 0)
                    break;
                back.append(buf, static_cast<size_t>(n));
            }
            // The writer uses c, so it must end before c is destroyed; destroying a thread that is
            // still joinable would also terminate the process.
            writer.join();
            if (back != load)
                ok = false;
        });
    }
    for (auto& t : threads)
        t.join();
    return ok;
}

template <class Acceptor, class Stream, class Client> void BM_Echo(benchmark::State& state) {
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR); // would-block sends are logged at Warn
    CNetThread::CreateThreadPool(0x80000000u | 4u, false);
    std::atomic<bool> gone{false};
    auto* echo = new Echo<Acceptor, Stream>;
    echo->m_gone = &gone;
    const unsigned short port = echo->Start();
    std::string load(kBytesPerConn, '\0');
    // The product is formed before the shift, so each byte is made of bits 13 to 20 of it and
    // depends on its position.
    for (size_t i = 0; i < load.size(); ++i)
        load[i] = static_cast<char>(i * 2654435761u >> 13);
    for (auto _ : state)
        if (port == 0 || !echoRound<Client>(port, load))
            state.SkipWithError("echo failed");
    // Three iterations of four connections with 8 MiB each count as 96 MiB; the way back is not
    // added.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kConns * static_cast<int64_t>(kBytesPerConn));
    echo->Stop();
    // The flag is a local variable and the close runs on the pool, so neither may go away before
    // the server has reported its end.
    while (!gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CNetThread::DestroyThreadPool();
}

} // namespace

// Wall time is the meaningful measure here, since the work happens in client and pool threads
// while the benchmark's own thread mostly waits in join.
BENCHMARK_TEMPLATE(BM_Echo, CSockAcceptor, CSockStream, TcpClient)
    ->Name("EchoTcp")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Echo, CZurtAcceptor, CZurtStream, ZurtClient)
    ->Name("EchoZurt")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
