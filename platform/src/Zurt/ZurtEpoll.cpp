// Readiness sets on SRT's epoll. A set identifier is an index into a small
// table that keeps, beside SRT's set, which sockets are in it (SRT cannot
// tell whether an update entered a socket anew) and which of them had
// already failed when they entered: SRT reports a broken socket only while
// it stays in a set, never to a set it enters afterwards, so those are
// reported here, on every wait like SRT's own errors.
// A listener is never taken out of SRT's set: SRT does not report one that
// enters while a connection is already queued. Removing it parks it instead;
// a connection reported meanwhile is kept and reported once it is back.
// SRT's set is made with the first socket entered (which starts SRT, see
// ensure_started): until then the set is empty and its waits just wait.
#include "Zurt/ZurtInternal.h"

#include <Darazad/Ostra/Mutex.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace Darazad {
namespace Zurt {

using namespace detail;

namespace {

constexpr int kMaxSets = 64;
constexpr int kMaxEntries = 512;
// A wait without limit waits in slices of this length, so that a failed
// socket entered meanwhile is reported soon.
constexpr int kSliceMs = 100;

struct Member {
    int events;          // ours
    bool in_srt;         // false for a socket SRT no longer knows
    bool parked = false; // a listener removed by the caller, still in SRT's set
};

// Set::eid of a set taken whose SRT set is not made yet.
constexpr int kUnmade = -2;

struct Set {
    Ostra::CMutex lock;
    int eid = -1; // -1: the table slot is free
    std::unordered_map<SRTSOCKET, Member> members;
    std::unordered_set<SRTSOCKET> failed;
    std::unordered_set<SRTSOCKET> pending; // listeners ready while parked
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

bool failed_state(SRT_SOCKSTATUS st) { return st == SRTS_BROKEN || st == SRTS_CLOSING || st == SRTS_CLOSED || st == SRTS_NONEXIST; }

// Enters or updates a socket (set locked); 1 when it entered anew.
int enter(Set& s, SRTSOCKET id, int events) {
    if (id < 0)
        return fail(SRT_EINVSOCK);
    auto it = s.members.find(id);
    const bool member = it != s.members.end() && !it->second.parked;
    bool in_srt = it != s.members.end() && it->second.in_srt;
    const int e = srt_events(events);
    // SRT's update of a socket that is not in the set logs an internal error.
    const int r = in_srt ? srt_epoll_update_usock(s.eid, id, &e) : srt_epoll_add_usock(s.eid, id, &e);
    if (r < 0) {
        int sys = 0;
        if (srt_getlasterror(&sys) != SRT_EINVSOCK)
            return fail_srt();
        in_srt = false; // gone already: it enters as a failed socket
    } else {
        in_srt = true;
    }
    // Checked after entering: a break from now on is SRT's to report.
    if (!in_srt || failed_state(srt_getsockstate(id)))
        s.failed.insert(id);
    s.members[id] = Member{events, in_srt};
    return member ? 0 : 1;
}

// Appends the parked-and-back listeners whose connections arrived while they
// were parked (set locked).
int add_pending(Set& s, EpollEvent* entries, int count, int cap) {
    for (auto it = s.pending.begin(); it != s.pending.end() && count < cap;) {
        auto m = s.members.find(*it);
        if (m == s.members.end()) {
            it = s.pending.erase(it);
            continue;
        }
        if (m->second.parked || !(m->second.events & ZURT_EPOLL_IN)) {
            ++it;
            continue;
        }
        entries[count].fd = from_srt(*it);
        entries[count].events = ZURT_EPOLL_IN;
        ++count;
        it = s.pending.erase(it);
    }
    return count;
}

// True when any parked-and-back listener has a connection to report.
bool has_pending(const Set& s) {
    for (SRTSOCKET id : s.pending) {
        auto m = s.members.find(id);
        if (m != s.members.end() && !m->second.parked && (m->second.events & ZURT_EPOLL_IN))
            return true;
    }
    return false;
}

// Appends the failed members that SRT did not report (set locked).
int add_failed(Set& s, EpollEvent* entries, int count, int cap) {
    std::unordered_set<int> reported;
    for (int i = 0; i < count; ++i)
        reported.insert(entries[i].fd);
    for (SRTSOCKET id : s.failed) {
        if (count >= cap)
            break;
        const int fd = from_srt(id);
        if (reported.count(fd))
            continue;
        entries[count].fd = fd;
        entries[count].events = ZURT_EPOLL_ERR | static_cast<uint32_t>(s.members[id].events);
        ++count;
    }
    return count;
}

// SRT's set of a set that has none yet (set locked); 0, or -1.
int make_eid(Set& s) {
    if (s.eid != kUnmade)
        return 0;
    if (ensure_started() < 0)
        return -1;
    const int eid = srt_epoll_create();
    if (eid < 0)
        return fail_srt();
    // An empty set waits like any other instead of failing at once.
    if (srt_epoll_set(eid, SRT_EPOLL_ENABLE_EMPTY) < 0) {
        const int r = fail_srt();
        srt_epoll_release(eid);
        return r;
    }
    s.eid = eid;
    return 0;
}

} // namespace

namespace detail {

void forget_sets(SRTSOCKET id) {
    for (int i = 0; i < kMaxSets; ++i) {
        Set& s = sets()[i];
        Ostra::CGuard g(s.lock);
        s.members.erase(id);
        s.failed.erase(id);
        s.pending.erase(id);
    }
}

} // namespace detail

int epoll_create() {
    for (int i = 0; i < kMaxSets; ++i) {
        Set& s = sets()[i];
        Ostra::CGuard g(s.lock);
        if (s.eid == -1) {
            s.eid = kUnmade;
            return i;
        }
    }
    return fail(SRT_ERESOURCE);
}

int epoll_add_usock(int set, int fd, int events) { return epoll_modify_usock(set, fd, events); }

int epoll_modify_usock(int set, int fd, int events) {
    Set* s = find_set(set);
    if (!s || !valid_events(events))
        return fail(SRT_EINVPARAM);
    Ostra::CGuard g(s->lock);
    if (s->eid == -1)
        return fail(SRT_EINVPOLLID);
    if (make_eid(*s) < 0)
        return -1;
    return enter(*s, to_srt(fd), events);
}

int epoll_remove_usock(int set, int fd) {
    Set* s = find_set(set);
    if (!s)
        return fail(SRT_EINVPARAM);
    Ostra::CGuard g(s->lock);
    if (s->eid == -1)
        return fail(SRT_EINVPOLLID);
    const SRTSOCKET id = to_srt(fd);
    auto it = s->members.find(id);
    if (it == s->members.end() || it->second.parked)
        return 0;
    if (it->second.in_srt && srt_getsockstate(id) == SRTS_LISTENING) {
        it->second.parked = true;
        return 1;
    }
    if (it->second.in_srt && srt_epoll_remove_usock(s->eid, id) < 0)
        return fail_srt();
    s->members.erase(it);
    s->failed.erase(id);
    s->pending.erase(id);
    return 1;
}

int epoll_release(int set) {
    Set* s = find_set(set);
    if (!s)
        return fail(SRT_EINVPARAM);
    Ostra::CGuard g(s->lock);
    if (s->eid == -1)
        return fail(SRT_EINVPOLLID);
    const int r = s->eid == kUnmade ? 0 : srt_epoll_release(s->eid);
    s->eid = -1;
    s->members.clear();
    s->failed.clear();
    s->pending.clear();
    return r < 0 ? fail_srt() : 0;
}

int epoll_wait(int set, EpollEvent* entries, int max, int64_t timeout_ms) {
    Set* s = find_set(set);
    if (!s || !entries || max <= 0)
        return fail(SRT_EINVPARAM);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
    const int cap = std::min(max, kMaxEntries);
    SRT_EPOLL_EVENT ready[kMaxEntries];
    for (;;) {
        int eid;
        bool failed;
        {
            Ostra::CGuard g(s->lock);
            eid = s->eid;
            failed = !s->failed.empty() || has_pending(*s);
        }
        // A release meanwhile ends the wait with an invalid-set failure.
        if (eid == -1)
            return fail(SRT_EINVPOLLID);
        int64_t slice = 0;
        if (!failed) {
            const int64_t left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            slice = timeout_ms < 0 ? kSliceMs : std::max<int64_t>(0, std::min<int64_t>(left, kSliceMs));
        }
        if (eid == kUnmade) {
            // Nothing entered yet: an empty set's wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            if (timeout_ms >= 0 && Clock::now() >= deadline)
                return 0;
            continue;
        }
        const int n = srt_epoll_uwait(eid, ready, cap, slice);
        if (n < 0)
            return fail_srt();
        // SRT counts every ready socket, also those that did not fit.
        int count = 0;
        {
            Ostra::CGuard g(s->lock);
            for (int i = 0; i < std::min(n, cap); ++i) {
                const int fd = from_srt(ready[i].fd);
                if (fd < 0)
                    continue;
                auto m = s->members.find(ready[i].fd);
                if (m != s->members.end() && m->second.parked) {
                    if (ready[i].events & SRT_EPOLL_IN)
                        s->pending.insert(ready[i].fd); // reported once it is back
                    continue;
                }
                entries[count].fd = fd;
                entries[count].events = zurt_events(ready[i].events);
                ++count;
            }
            count = add_pending(*s, entries, count, cap);
            if (failed)
                count = add_failed(*s, entries, count, cap);
        }
        if (count > 0 || (timeout_ms >= 0 && Clock::now() >= deadline))
            return count;
    }
}

} // namespace Zurt
} // namespace Darazad
