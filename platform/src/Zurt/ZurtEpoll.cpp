// Readiness sets on SRT's epoll. A set identifier is an index into a small
// table that keeps, beside SRT's set, which sockets are in it: SRT itself
// cannot tell whether an update entered a socket anew.
#include "Zurt/ZurtInternal.h"

#include <Darazad/Ostra/Mutex.h>

#include <algorithm>
#include <unordered_set>

namespace Darazad {
namespace Zurt {

using namespace detail;

namespace {

constexpr int kMaxSets = 64;
constexpr int kMaxEntries = 512;

struct Set {
    Ostra::CMutex lock;
    int eid = -1;
    std::unordered_set<SRTSOCKET> members;
};

Set* sets() {
    static Set* s = new Set[kMaxSets];
    return s;
}

Set* find_set(int set) { return set >= 0 && set < kMaxSets ? &sets()[set] : nullptr; }

int srt_events(int events) {
    int e = SRT_EPOLL_ERR;
    if (events & ZURT_EPOLL_IN)
        e |= SRT_EPOLL_IN;
    if (events & ZURT_EPOLL_OUT)
        e |= SRT_EPOLL_OUT;
    return e;
}

uint32_t zurt_events(int e) {
    uint32_t events = 0;
    if (e & SRT_EPOLL_IN)
        events |= ZURT_EPOLL_IN;
    if (e & SRT_EPOLL_OUT)
        events |= ZURT_EPOLL_OUT;
    if (e & SRT_EPOLL_ERR)
        events |= ZURT_EPOLL_ERR;
    return events;
}

bool valid_events(int events) { return (events & ~(ZURT_EPOLL_IN | ZURT_EPOLL_OUT | ZURT_EPOLL_ERR)) == 0; }

// Enters or updates a socket (set locked); 1 when it entered anew.
int enter(Set& s, SRTSOCKET id, int events) {
    const bool member = s.members.count(id) != 0;
    const int e = srt_events(events);
    // SRT's update of a socket that is not in the set logs an internal error.
    const int r = member ? srt_epoll_update_usock(s.eid, id, &e) : srt_epoll_add_usock(s.eid, id, &e);
    if (r < 0)
        return fail_srt();
    if (member)
        return 0;
    s.members.insert(id);
    return 1;
}

} // namespace

namespace detail {

void forget_sets(SRTSOCKET id) {
    for (int i = 0; i < kMaxSets; ++i) {
        Set& s = sets()[i];
        Ostra::CGuard g(s.lock);
        s.members.erase(id);
    }
}

} // namespace detail

int epoll_create() {
    const int eid = srt_epoll_create();
    if (eid < 0)
        return fail_srt();
    // An empty set waits like any other instead of failing at once.
    if (srt_epoll_set(eid, SRT_EPOLL_ENABLE_EMPTY) < 0) {
        const int r = fail_srt();
        srt_epoll_release(eid);
        return r;
    }
    for (int i = 0; i < kMaxSets; ++i) {
        Set& s = sets()[i];
        Ostra::CGuard g(s.lock);
        if (s.eid < 0) {
            s.eid = eid;
            return i;
        }
    }
    srt_epoll_release(eid);
    return fail(SRT_ERESOURCE);
}

int epoll_add_usock(int set, int fd, int events) {
    Set* s = find_set(set);
    if (!s || !valid_events(events))
        return fail(SRT_EINVPARAM);
    Ostra::CGuard g(s->lock);
    if (s->eid < 0)
        return fail(SRT_EINVPOLLID);
    return enter(*s, to_srt(fd), events) < 0 ? -1 : 0;
}

int epoll_modify_usock(int set, int fd, int events) {
    Set* s = find_set(set);
    if (!s || !valid_events(events))
        return fail(SRT_EINVPARAM);
    Ostra::CGuard g(s->lock);
    if (s->eid < 0)
        return fail(SRT_EINVPOLLID);
    return enter(*s, to_srt(fd), events);
}

int epoll_remove_usock(int set, int fd) {
    Set* s = find_set(set);
    if (!s)
        return fail(SRT_EINVPARAM);
    Ostra::CGuard g(s->lock);
    if (s->eid < 0)
        return fail(SRT_EINVPOLLID);
    const SRTSOCKET id = to_srt(fd);
    if (s->members.count(id) == 0)
        return 0;
    if (srt_epoll_remove_usock(s->eid, id) < 0)
        return fail_srt();
    s->members.erase(id);
    return 1;
}

int epoll_release(int set) {
    Set* s = find_set(set);
    if (!s)
        return fail(SRT_EINVPARAM);
    Ostra::CGuard g(s->lock);
    if (s->eid < 0)
        return fail(SRT_EINVPOLLID);
    const int r = srt_epoll_release(s->eid);
    s->eid = -1;
    s->members.clear();
    return r < 0 ? fail_srt() : 0;
}

int epoll_wait(int set, EpollEvent* entries, int max, int64_t timeout_ms) {
    Set* s = find_set(set);
    if (!s || !entries || max <= 0)
        return fail(SRT_EINVPARAM);
    int eid;
    {
        Ostra::CGuard g(s->lock);
        eid = s->eid;
    }
    if (eid < 0)
        return fail(SRT_EINVPOLLID);
    // A release while waiting ends the wait with an invalid-set failure.
    SRT_EPOLL_EVENT ready[kMaxEntries];
    const int cap = std::min(max, kMaxEntries);
    const int n = srt_epoll_uwait(eid, ready, cap, timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0)
        return fail_srt();
    // SRT counts every ready socket, also those that did not fit.
    int count = 0;
    for (int i = 0; i < std::min(n, cap); ++i) {
        const int fd = from_srt(ready[i].fd);
        if (fd < 0)
            continue;
        entries[count].fd = fd;
        entries[count].events = zurt_events(ready[i].events);
        ++count;
    }
    return count;
}

} // namespace Zurt
} // namespace Darazad
