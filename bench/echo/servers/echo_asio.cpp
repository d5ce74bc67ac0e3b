// Echo server on Boost.Asio: one io_context run by --threads threads, the
// usual session of async_read_some followed by async_write. A session has
// one operation outstanding at a time, so it needs no strand.
#include "ServerArgs.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <thread>
#include <vector>

using boost::asio::ip::tcp;

namespace {

// Each pending operation's handler holds a shared_ptr to the session. After an error or end of
// stream no new operation starts, the last pointer goes, and the destructor closes the socket.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket s) : m_socket(std::move(s)) {}
    // Kept apart from the constructor because shared_from_this() needs a shared_ptr that already
    // owns the object.
    void start() { read(); }

private:
    void read() {
        auto self = shared_from_this();
        m_socket.async_read_some(boost::asio::buffer(m_buf), [this, self](boost::system::error_code ec, size_t n) {
            if (!ec)
                write(n);
        });
    }
    void write(size_t n) {
        auto self = shared_from_this();
        // async_write completes only when all n bytes are written or an error occurs, so the next
        // read cannot overwrite unsent data. A peer that stops reading therefore also stops being
        // read from.
        boost::asio::async_write(m_socket, boost::asio::buffer(m_buf, n),
                                 [this, self](boost::system::error_code ec, size_t) {
                                     if (!ec)
                                         read();
                                 });
    }

    tcp::socket m_socket;
    std::array<char, echo::kBufferSize> m_buf;
};

class Server {
public:
    Server(boost::asio::io_context& ctx, int port, int backlog) : m_acceptor(ctx) {
        tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        m_acceptor.open(ep.protocol());
        // Takes effect only if set before bind; it lets a restarted server bind while old
        // connections are in TIME_WAIT.
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(ep);
        m_acceptor.listen(backlog);
        accept();
    }

private:
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(s))->start();
            }
            // Accepts again after an error too, so one failed accept does not end the server. The
            // handler captures a raw this, so the Server must outlive the running of the context.
            accept();
        });
    }

    tcp::acceptor m_acceptor;
};

} // namespace

int main(int argc, char** argv) {
    echo::Args args = echo::parseArgs(argc, argv, "echo_asio");
    boost::asio::io_context ctx(args.threads);
    try {
        Server server(ctx, args.port, args.backlog);
        boost::asio::signal_set signals(ctx, SIGTERM, SIGINT);
        // Stopping the context makes run() return in every thread, which lets the joins below
        // finish. Until then the pending accept keeps run() from running out of work.
        signals.async_wait([&](boost::system::error_code, int) { ctx.stop(); });
        echo::announce("echo_asio", args, args.threads);
        std::vector<std::thread> threads;
        for (int i = 1; i < args.threads; ++i)
            threads.emplace_back([&] { ctx.run(); });
        ctx.run();
        for (auto& t : threads)
            t.join();
    } catch (const std::exception& e) {
        fprintf(stderr, "echo_asio: %s\n", e.what());
        return 1;
    }
    return 0;
}
