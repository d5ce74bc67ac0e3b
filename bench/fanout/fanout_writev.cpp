// The plainest fan-out of the benchmark, the limit of this machine: one
// thread, epoll, the stream read from standard input into a ring, and every
// client written with writev straight from the ring. A new client starts at
// the packet boundary at or before the newest byte; a client more than the
// ring behind is dropped.
//
//   fanout_writev --port P
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kRing = 8u << 20; // a power of two; 3 s at 20 Mbit/s
constexpr size_t kPacket = 188;

struct Client {
    int fd;
    uint64_t pos; // stream offset of the next byte to send
};

// Left uninitialised: pages count towards the resident size only once used.
std::unique_ptr<uint8_t[]> g_ring(new uint8_t[kRing]);
uint64_t g_head = 0; // stream bytes read so far
size_t g_dropped = 0;

// Writes what the client lacks; false when it failed or fell too far behind.
bool flush(Client& c) {
    while (c.pos < g_head) {
        if (g_head - c.pos > kRing)
            return false;
        const size_t at = static_cast<size_t>(c.pos % kRing);
        const size_t len = static_cast<size_t>(g_head - c.pos);
        iovec iov[2];
        int n = 1;
        iov[0].iov_base = &g_ring[at];
        iov[0].iov_len = std::min(len, kRing - at);
        if (iov[0].iov_len < len) {
            iov[1].iov_base = &g_ring[0];
            iov[1].iov_len = len - iov[0].iov_len;
            n = 2;
        }
        const ssize_t w = writev(c.fd, iov, n);
        if (w < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.pos += static_cast<uint64_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--port") {
        std::fprintf(stderr, "usage: %s --port P\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0) {
        std::perror("fanout_writev: listen");
        return 1;
    }
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the listener
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    static int stdinTag;
    ev.data.ptr = &stdinTag;
    epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev);

    std::vector<std::unique_ptr<Client>> clients;
    auto drop = [&](Client* c) {
        close(c->fd);
        c->fd = -1;
        ++g_dropped;
    };
    std::vector<epoll_event> events(1024);
    for (;;) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0 && errno == EINTR)
            continue;
        bool input = false;
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == nullptr) {
                for (;;) {
                    const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    clients.push_back(std::make_unique<Client>(Client{fd, g_head - g_head % kPacket}));
                    epoll_event cev{};
                    cev.events = EPOLLOUT | EPOLLET;
                    cev.data.ptr = clients.back().get();
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                }
            } else if (tag == &stdinTag) {
                input = true;
            } else {
                Client* c = static_cast<Client*>(tag);
                if (c->fd >= 0 && !flush(*c))
                    drop(c);
            }
        }
        if (!input)
            continue;
        for (;;) {
            const size_t at = static_cast<size_t>(g_head % kRing);
            const ssize_t r = read(STDIN_FILENO, &g_ring[at], std::min<size_t>(kRing - at, 1u << 20));
            if (r == 0) {
                std::fprintf(stderr, "fanout_writev: end of input, %zu clients dropped\n", g_dropped);
                return 0;
            }
            if (r < 0)
                break;
            g_head += static_cast<uint64_t>(r);
        }
        for (auto& c : clients)
            if (c->fd >= 0 && !flush(*c))
                drop(c.get());
    }
}
