// Echo server on ACE: an ACE_TP_Reactor whose event loop runs on --threads
// threads (the reactor suspends a handler while one thread calls it back).
// The TP reactor waits with select(), so it handles descriptors below
// FD_SETSIZE (1024) only.
#include "ServerArgs.h"

#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread_Manager.h>

#include <netinet/tcp.h>

#include <cerrno>

namespace {

// One connection, allocated by Acceptor and deleted by its own handle_close. It either reads or
// writes: the bytes from m_off up to m_len are still owed to the peer, and the buffer takes new
// input only once they are gone.
class Conn : public ACE_Event_Handler {
public:
    explicit Conn(ACE_Reactor* r) : ACE_Event_Handler(r) {}
    ACE_SOCK_Stream& peer() { return m_peer; }
    ACE_HANDLE get_handle() const override { return m_peer.get_handle(); }

    // Returning 0 keeps the handler registered; returning -1 makes the reactor call handle_close.
    // A recv result of 0, the peer's orderly close, takes the second way.
    int handle_input(ACE_HANDLE) override {
        ssize_t n = m_peer.recv(m_buf, sizeof m_buf);
        if (n < 0 && (errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        if (n <= 0)
            return -1;
        m_off = 0;
        m_len = static_cast<size_t>(n);
        if (!flush())
            return -1;
        // Bytes left after a successful flush mean the socket would block. Another read now would
        // overwrite them.
        if (m_len != 0) { // peer not reading: stop reading until it does
            reactor()->cancel_wakeup(this, READ_MASK);
            reactor()->schedule_wakeup(this, WRITE_MASK);
        }
        return 0;
    }
    int handle_output(ACE_HANDLE) override {
        if (!flush())
            return -1;
        if (m_len == 0) {
            reactor()->cancel_wakeup(this, WRITE_MASK);
            reactor()->schedule_wakeup(this, READ_MASK);
        }
        return 0;
    }
    int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override {
        if (m_closing)
            return 0;
        m_closing = true;
        // Must come before the close, because the reactor looks the handler up through
        // get_handle(), which is invalid afterwards. DONT_CALL keeps the removal from calling
        // handle_close again.
        reactor()->remove_handler(this, ALL_EVENTS_MASK | DONT_CALL);
        m_peer.close();
        delete this;
        return 0;
    }

private:
    // Returns false only on a send error. True means either all sent or blocked, and callers tell
    // them apart by m_len: if send takes 600 of 1000 bytes and then blocks, m_off is 600 and m_len
    // stays 1000; once all is sent both are 0.
    bool flush() {
        while (m_off < m_len) {
            ssize_t w = m_peer.send(m_buf + m_off, m_len - m_off);
            if (w > 0)
                m_off += static_cast<size_t>(w);
            else if (w < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
                return true;
            else if (!(w < 0 && errno == EINTR))
                return false;
        }
        m_off = m_len = 0;
        return true;
    }

    ACE_SOCK_Stream m_peer;
    bool m_closing = false;
    size_t m_off = 0, m_len = 0;
    char m_buf[echo::kBufferSize];
};

class Acceptor : public ACE_Event_Handler {
public:
    explicit Acceptor(ACE_Reactor* r) : ACE_Event_Handler(r) {}
    int open(int port, int backlog) {
        ACE_INET_Addr addr(static_cast<u_short>(port), "127.0.0.1");
        if (m_acceptor.open(addr, 1, PF_INET, backlog) == -1)
            return -1;
        // handle_input accepts until accept fails, so a blocking socket would hold its thread
        // there once the queue is empty.
        m_acceptor.enable(ACE_NONBLOCK);
        return reactor()->register_handler(this, ACCEPT_MASK);
    }
    ACE_HANDLE get_handle() const override { return m_acceptor.get_handle(); }
    int handle_input(ACE_HANDLE) override {
        for (;;) {
            Conn* c = new Conn(reactor());
            if (m_acceptor.accept(c->peer()) == -1) {
                delete c;
                return 0;
            }
            c->peer().enable(ACE_NONBLOCK);
            int one = 1;
            c->peer().set_option(ACE_IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // After a successful registration another thread may already be running the handler,
            // and may even have deleted it, so c is not touched again. On failure the reactor has
            // not taken it, and it is closed and deleted here.
            if (reactor()->register_handler(c, READ_MASK) == -1) {
                fprintf(stderr, "echo_ace: cannot register descriptor %d\n", static_cast<int>(c->get_handle()));
                c->peer().close();
                delete c;
            }
        }
    }

private:
    ACE_SOCK_Acceptor m_acceptor;
};

ACE_THR_FUNC_RETURN eventLoop(void* arg) {
    static_cast<ACE_Reactor*>(arg)->run_reactor_event_loop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    echo::Args args = echo::parseArgs(argc, argv, "echo_ace");
    ACE::init();
    ACE_TP_Reactor tp;
    ACE_Reactor reactor(&tp);
    Acceptor acceptor(&reactor);
    if (acceptor.open(args.port, args.backlog) == -1) {
        perror("echo_ace: open");
        return 1;
    }
    echo::announce("echo_ace", args, args.threads);
    // The main thread runs the loop too, so --threads 4 spawns 3.
    if (args.threads > 1)
        ACE_Thread_Manager::instance()->spawn_n(static_cast<size_t>(args.threads - 1), eventLoop, &reactor);
    eventLoop(&reactor);
    ACE_Thread_Manager::instance()->wait();
    return 0;
}
