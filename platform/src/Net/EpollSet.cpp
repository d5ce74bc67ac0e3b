/*
 * Wraps an epoll descriptor and translates between the callers' readiness bits and epoll's. Open
 * must succeed before descriptors are added or waited for; the 64-bit data stored with a
 * descriptor comes back from Wait and is what identifies it there. ReadyNow needs no open set: it
 * polls a single descriptor and uses the same translation.
 */
#include "Net/EpollSet.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace Darazad {
namespace Platform {

namespace {

// EPOLLERR and EPOLLHUP are not requested, because epoll reports them regardless.
uint32_t toEpoll(uint32_t events, Trigger trigger) {
    uint32_t e = 0;
    if (events & POLL_IN)
        e |= EPOLLIN | EPOLLRDHUP;
    if (events & POLL_OUT)
        e |= EPOLLOUT;
    if (events & POLL_PRI)
        e |= EPOLLPRI;
    if (trigger == Trigger::Edge)
        e |= EPOLLET;
    return e;
}

uint32_t fromEpoll(uint32_t e) {
    uint32_t bits = 0;
    // A peer's half-close counts as readable too, so a caller that looks only at POLL_IN goes on
    // to read and meets the end of the stream.
    if (e & (EPOLLIN | EPOLLRDHUP))
        bits |= POLL_IN;
    if (e & EPOLLRDHUP)
        bits |= POLL_RDHUP;
    if (e & EPOLLOUT)
        bits |= POLL_OUT;
    if (e & EPOLLPRI)
        bits |= POLL_PRI;
    if (e & EPOLLERR)
        bits |= POLL_ERR;
    if (e & EPOLLHUP)
        bits |= POLL_HUP;
    return bits;
}

} // namespace

EpollSet::~EpollSet() { Close(); }

bool EpollSet::Open() {
    // Opening again drops the previous set with its registrations.
    Close();
    m_fd = epoll_create1(EPOLL_CLOEXEC);
    return m_fd >= 0;
}

void EpollSet::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int EpollSet::Add(int fd, uint32_t events, uint64_t data, Trigger trigger) {
    epoll_event ev{};
    ev.events = toEpoll(events, trigger);
    ev.data.u64 = data;
    return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -1;
}

int EpollSet::Modify(int fd, uint32_t events, uint64_t data, Trigger trigger) {
    epoll_event ev{};
    ev.events = toEpoll(events, trigger);
    ev.data.u64 = data;
    return epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
}

int EpollSet::Remove(int fd) { return epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : -1; }

int EpollSet::Wait(Ready* out, int max, int timeout_ms) {
    constexpr int kBatch = 256;
    epoll_event evs[kBatch];
    // Keeps epoll_wait within the stack buffer. Descriptors beyond 256 stay ready for the next
    // call.
    if (max > kBatch)
        max = kBatch;
    int n = epoll_wait(m_fd, evs, max, timeout_ms);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; ++i) {
        out[i].data = evs[i].data.u64;
        out[i].events = fromEpoll(evs[i].events);
    }
    return n;
}

// poll() shares epoll's readiness values, so one translation serves both.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLPRI == EPOLLPRI && POLLERR == EPOLLERR &&
                  POLLHUP == EPOLLHUP && POLLRDHUP == EPOLLRDHUP,
              "poll and epoll readiness bits differ");

uint32_t ReadyNow(int fd, uint32_t events) {
    pollfd p{};
    p.fd = fd;
    // Level leaves out EPOLLET, which has no meaning for poll and does not fit in a short.
    p.events = static_cast<short>(toEpoll(events, Trigger::Level));
    // The zero time-out makes this a look without waiting. Nothing ready, a failed poll and an
    // invalid descriptor all give 0.
    if (fd < 0 || ::poll(&p, 1, 0) != 1 || (p.revents & POLLNVAL))
        return 0;
    return fromEpoll(static_cast<uint16_t>(p.revents));
}

} // namespace Platform
} // namespace Darazad
