// Echo server on libuv: one loop, uv_try_write for the common case and a
// queued uv_write (with reading paused) when the peer's window is full.
// libuv's loop is single-threaded, so --threads above 1 still runs one loop.
#include "ServerArgs.h"

#include <uv.h>

#include <cstdlib>

namespace {

// Echoes each read from the connection's own buffer, which must not be reused until its bytes are
// sent. onRead first tries an immediate write; whatever is left goes into a queued write with
// reading stopped, and onWritten starts reading again. The handle is the first member, so libuv's
// handle pointers convert directly to the connection. Closing is asynchronous, and the memory is
// released only in onClosed.
struct Conn {
    uv_tcp_t tcp;
    uv_write_t req;
    char buf[echo::kBufferSize];
};

void onClosed(uv_handle_t* h) { delete reinterpret_cast<Conn*>(h); }

void closeConn(Conn* c) {
    // Closing a handle twice is an error in libuv, and a write cancelled by the close reaches
    // onWritten with a negative status, which calls this again.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&c->tcp)))
        uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), onClosed);
}

void onAlloc(uv_handle_t* h, size_t, uv_buf_t* b) {
    Conn* c = reinterpret_cast<Conn*>(h);
    *b = uv_buf_init(c->buf, sizeof c->buf);
}

void onRead(uv_stream_t* s, ssize_t n, const uv_buf_t*);

void onWritten(uv_write_t* req, int status) {
    Conn* c = static_cast<Conn*>(req->data);
    if (status < 0)
        return closeConn(c);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead);
}

void onRead(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
    Conn* c = reinterpret_cast<Conn*>(s);
    if (n < 0)
        return closeConn(c);
    // Zero means nothing to read for now, not end of stream; libuv reports that as the negative
    // UV_EOF.
    if (n == 0)
        return;
    uv_buf_t out = uv_buf_init(c->buf, static_cast<unsigned int>(n));
    int w = uv_try_write(s, &out, 1);
    if (w == n)
        return;
    if (w < 0 && w != UV_EAGAIN)
        return closeConn(c);
    // UV_EAGAIN counts as nothing sent. With n = 1000 and w = 300, the queued write covers the 700
    // bytes from offset 300.
    size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
    // The rest waits in c->buf, so no more reads until it is gone.
    uv_read_stop(s);
    out = uv_buf_init(c->buf + sent, static_cast<unsigned int>(static_cast<size_t>(n) - sent));
    c->req.data = c;
    if (uv_write(&c->req, s, &out, 1, onWritten) != 0)
        closeConn(c);
}

void onConnection(uv_stream_t* server, int status) {
    if (status < 0)
        return;
    Conn* c = new Conn;
    uv_tcp_init(server->loop, &c->tcp);
    // The handle is already initialised, so even a failed accept must go through uv_close before
    // the memory is freed.
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->tcp)) != 0)
        return closeConn(c);
    uv_tcp_nodelay(&c->tcp, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), onAlloc, onRead);
}

void onSignal(uv_signal_t* h, int) { uv_stop(h->loop); }

} // namespace

int main(int argc, char** argv) {
    echo::Args args = echo::parseArgs(argc, argv, "echo_libuv");
    uv_loop_t* loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    sockaddr_in sa;
    uv_ip4_addr("127.0.0.1", args.port, &sa);
    int r = uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&sa), 0);
    if (r == 0)
        r = uv_listen(reinterpret_cast<uv_stream_t*>(&server), args.backlog, onConnection);
    if (r != 0) {
        fprintf(stderr, "echo_libuv: bind/listen: %s\n", uv_strerror(r));
        return 1;
    }
    uv_signal_t sig;
    uv_signal_init(loop, &sig);
    uv_signal_start(&sig, onSignal, SIGTERM);
    echo::announce("echo_libuv", args, 1);
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}
