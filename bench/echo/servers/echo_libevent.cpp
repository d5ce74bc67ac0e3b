// Echo server on libevent: one event_base, plain read/write events (no
// bufferevents, which would add a copy). libevent's loop is single-threaded,
// so --threads above 1 still runs one loop.
#include "ServerArgs.h"

#include <event2/event.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Echoes bytes over loopback TCP, with one buffer per connection that is either filled by a read
// or drained by writes, never both at once. onAccept creates the connection with only its read
// event armed, and onRead receives and tries to send straight away through flush. If bytes remain,
// the write event replaces the read event until onWrite has drained the buffer. SIGTERM breaks the
// loop, after which main frees its own events and the base.
struct Conn {
    int fd;
    event* rd;
    event* wr;
    size_t off = 0, len = 0; // bytes of buf still to send back
    char buf[echo::kBufferSize];
};

// event_free also removes a pending event, so both go while the descriptor is still open. Callers
// must return at once, because c is gone.
void closeConn(Conn* c) {
    event_free(c->rd);
    event_free(c->wr);
    close(c->fd);
    delete c;
}

// Sends what is pending; false when the connection broke.
bool flush(Conn* c) {
    while (c->off < c->len) {
        ssize_t w = send(c->fd, c->buf + c->off, c->len - c->off, MSG_NOSIGNAL);
        if (w > 0) {
            c->off += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full socket buffer is no failure: len stays nonzero, which tells the caller to
            // wait for writability. With 1000 bytes received and 600 sent, off is 600 and the next
            // call sends the last 400.
            return true;
        } else if (!(w < 0 && errno == EINTR)) {
            return false;
        }
    }
    c->off = c->len = 0;
    return true;
}

void onWrite(evutil_socket_t, short, void* arg) {
    Conn* c = static_cast<Conn*>(arg);
    if (!flush(c))
        return closeConn(c);
    if (c->len == 0) {
        // A persistent write event left armed would fire continually on a writable socket with
        // nothing to send.
        event_del(c->wr);
        event_add(c->rd, nullptr);
    }
}

void onRead(evutil_socket_t, short, void* arg) {
    Conn* c = static_cast<Conn*>(arg);
    ssize_t n = recv(c->fd, c->buf, sizeof c->buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // Zero means the peer ended its stream. Reading is armed only while the buffer is empty, so no
    // echo is pending here.
    if (n <= 0)
        return closeConn(c);
    c->off = 0;
    c->len = static_cast<size_t>(n);
    if (!flush(c))
        return closeConn(c);
    if (c->len != 0) { // peer not reading: stop reading until it does
        event_del(c->rd);
        event_add(c->wr, nullptr);
    }
}

void onAccept(evutil_socket_t lfd, short, void* arg) {
    event_base* base = static_cast<event_base*>(arg);
    // Takes every waiting connection; the listener is non-blocking, so the loop ends when the
    // queue is empty.
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn* c = new Conn;
        c->fd = fd;
        c->rd = event_new(base, fd, EV_READ | EV_PERSIST, onRead, c);
        c->wr = event_new(base, fd, EV_WRITE | EV_PERSIST, onWrite, c);
        event_add(c->rd, nullptr);
    }
}

void onSignal(evutil_socket_t, short, void* arg) { event_base_loopbreak(static_cast<event_base*>(arg)); }

} // namespace

int main(int argc, char** argv) {
    echo::Args args = echo::parseArgs(argc, argv, "echo_libevent");
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(args.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, args.backlog) != 0) {
        perror("echo_libevent: bind/listen");
        return 1;
    }
    event_base* base = event_base_new();
    event* acc = event_new(base, lfd, EV_READ | EV_PERSIST, onAccept, base);
    event_add(acc, nullptr);
    event* sig = evsignal_new(base, SIGTERM, onSignal, base);
    event_add(sig, nullptr);
    echo::announce("echo_libevent", args, 1);
    event_base_dispatch(base);
    event_free(sig);
    event_free(acc);
    event_base_free(base);
    close(lfd);
    return 0;
}
