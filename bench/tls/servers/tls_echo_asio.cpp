// TLS echo server on Boost.Asio: one io_context run by --threads threads,
// boost::asio::ssl::stream over a TCP socket, the usual session of
// async_handshake, then async_read_some followed by async_write. A session
// has one operation outstanding at a time, so it needs no strand. OpenSSL's
// server session cache and tickets stay at their defaults (both on).
#include "TlsServerArgs.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <thread>
#include <vector>

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

namespace {

// A session is owned only by the shared pointers its pending handlers capture. A handler that sees
// an error starts nothing further, so the last reference goes and the destructor closes the
// socket.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket s, ssl::context& ctx) : m_stream(std::move(s), ctx) {}
    void start() {
        // Needs a shared_ptr that already owns the object, so this cannot be called from the
        // constructor.
        auto self = shared_from_this();
        m_stream.async_handshake(ssl::stream_base::server, [this, self](boost::system::error_code ec) {
            if (!ec)
                read();
        });
    }

private:
    void read() {
        auto self = shared_from_this();
        // Completes with whatever plaintext is ready, not a full buffer: a 64-byte message
        // normally gives n = 64 and is echoed at once.
        m_stream.async_read_some(boost::asio::buffer(m_buf), [this, self](boost::system::error_code ec, size_t n) {
            if (!ec)
                write(n);
        });
    }
    void write(size_t n) {
        auto self = shared_from_this();
        // async_write repeats partial writes until all n bytes are taken. The next read starts
        // only in its handler, because it would overwrite m_buf while it is still being sent.
        boost::asio::async_write(m_stream, boost::asio::buffer(m_buf, n),
                                 [this, self](boost::system::error_code ec, size_t) {
                                     if (!ec)
                                         read();
                                 });
    }

    ssl::stream<tcp::socket> m_stream;
    std::array<char, tlsbench::kBufferSize> m_buf;
};

class Server {
public:
    Server(boost::asio::io_context& io, ssl::context& ctx, int port) : m_acceptor(io), m_ctx(ctx) {
        tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        m_acceptor.open(ep.protocol());
        // Has to come between open and bind; it lets a restarted server bind while old connections
        // on the port are in TIME_WAIT.
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(ep);
        m_acceptor.listen(tlsbench::kBacklog);
        accept();
    }

private:
    void accept() {
        // The handler holds a plain pointer, so the Server must outlive every run() call. Only one
        // accept is pending at a time, even with several threads.
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                // The temporary shared_ptr dies with this statement; the copy in the handshake
                // handler keeps the session alive.
                std::make_shared<Session>(std::move(s), m_ctx)->start();
            }
            // Reached after a failed accept too, so one failure does not end accepting.
            accept();
        });
    }

    tcp::acceptor m_acceptor;
    ssl::context& m_ctx;
};

} // namespace

int main(int argc, char** argv) {
    tlsbench::Args args = tlsbench::parseArgs(argc, argv, "tls_echo_asio");
    boost::asio::io_context io(args.threads);
    try {
        ssl::context ctx(ssl::context::tls_server);
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
        ctx.use_certificate_chain_file(args.cert);
        ctx.use_private_key_file(args.key, ssl::context::pem);
        static const unsigned char kContext[] = "tls_echo_asio";
        // A session resumes only under the same context id. The terminating zero is left out: 14 -
        // 1 = 13 bytes, within OpenSSL's limit of 32.
        SSL_CTX_set_session_id_context(ctx.native_handle(), kContext, sizeof kContext - 1);
        // Binds and queues the first accept, but no handler runs before io.run().
        Server server(io, ctx, args.port);
        boost::asio::signal_set signals(io, SIGTERM, SIGINT);
        // Makes every run() return without waiting for open sessions.
        signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
        tlsbench::announce("tls_echo_asio", args, args.threads);
        std::vector<std::thread> threads;
        // Starts at 1 because the main thread also runs the loop: 4 threads means 3 started here.
        for (int i = 1; i < args.threads; ++i)
            threads.emplace_back([&] { io.run(); });
        io.run();
        for (auto& t : threads)
            t.join();
    } catch (const std::exception& e) {
        fprintf(stderr, "tls_echo_asio: %s\n", e.what());
        return 1;
    }
    return 0;
}
