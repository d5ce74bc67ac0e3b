#include "Core/CZurtIoCollecter.h"

#include "Core/CIdPool.h"
#include "Core/NetThreadState.h"
#include "Zurt/Zurt.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>
#include <Darazad/Ostra/Thread.h>

#include <atomic>

namespace Darazad {
namespace Quorix {

namespace {

// The hash is walked for every ready socket under one lock, so it is wide.
constexpr int kBuckets = 1024;
constexpr int kMaxEvents = 512;
// Pause after a failed wait, so that a lasting failure does not spin.
constexpr int kBackoffMs = 100;

struct Collector {
    Ostra::CThreadLite* thread = nullptr;
    std::atomic<int> set{-1};
    Zurt::EpollEvent events[kMaxEvents];
    Ostra::CSemaphore wake{0}; // the thread sleeps on it while the set is empty
    std::atomic<int64_t> count{0};
    Ostra::CMutex hash_lock; // the buckets and every record's m_collect
    SEvent* buckets[kBuckets] = {};
    std::atomic<uint8_t> initialised{0};
    Ostra::CMutex life; // Init and Shutdown
};

Collector& collector() {
    static Collector* c = new Collector;
    return *c;
}

SEvent** bucket(Collector& c, int64_t fd) { return &c.buckets[static_cast<uint64_t>(fd) % kBuckets]; }

bool linked(const SEvent* rec) { return rec->m_collect.m_self == rec; }

// The link that points at the record of `fd`, or nullptr (hash locked).
SEvent** find_link(Collector& c, int64_t fd) {
    for (SEvent** p = bucket(c, fd); *p; p = &(*p)->m_collect.m_next)
        if ((*p)->m_key == fd)
            return p;
    return nullptr;
}

void unlink_at(SEvent** link) {
    SEvent* rec = *link;
    *link = rec->m_collect.m_next;
    rec->m_collect = SEvent::CollectorPart();
}

enum Insertion { INSERT_REFUSED, INSERT_KEPT, INSERT_DONE };

// Enters the record in the hash, unless another record holds its descriptor.
Insertion insert(Collector& c, SEvent* rec) {
    Ostra::CGuard g(c.hash_lock);
    if (linked(rec))
        return INSERT_KEPT;
    if (find_link(c, rec->m_key)) {
        OSTRA_LOG(Ostra::LOG_WARN, "CZurtIoCollecter: Add zurt key %I64d again\n", rec->m_key);
        return INSERT_REFUSED;
    }
    SEvent** head = bucket(c, rec->m_key);
    rec->m_collect.m_self = rec;
    rec->m_collect.m_next = *head;
    *head = rec;
    return INSERT_DONE;
}

void unlink(Collector& c, SEvent* rec) {
    Ostra::CGuard g(c.hash_lock);
    if (!linked(rec))
        return;
    for (SEvent** p = bucket(c, rec->m_key); *p; p = &(*p)->m_collect.m_next) {
        if (*p == rec) {
            unlink_at(p);
            return;
        }
    }
}

int interest(const SEvent* rec) {
    int events = 0;
    if (rec->m_event_mask & MASK_READ)
        events |= Zurt::ZURT_EPOLL_IN;
    if (rec->m_event_mask & MASK_WRITE)
        events |= Zurt::ZURT_EPOLL_OUT;
    return events;
}

void withdraw(Collector& c, SEvent* rec) {
    const int set = c.set.load();
    if (set < 0)
        return; // nothing is in a set that does not exist
    const int r = Zurt::epoll_remove_usock(set, static_cast<int>(rec->m_key));
    if (r < 0)
        OSTRA_LOG(Ostra::LOG_WARN, "zurt epoll_remove_usock failed, epid %d, zurt sockfd %I64d, %s\n", set,
                  rec->m_key, Zurt::getlasterror_desc());
    else if (r > 0)
        c.count.fetch_sub(1);
}

// Enters or updates the record's interest in the set.
int arm(Collector& c, SEvent* rec, bool fresh) {
    const int events = interest(rec);
    if (!events) {
        withdraw(c, rec);
        return 0;
    }
    const int set = c.set.load();
    const int fd = static_cast<int>(rec->m_key);
    const int r = fresh ? Zurt::epoll_add_usock(set, fd, events) : Zurt::epoll_modify_usock(set, fd, events);
    if (r < 0) {
        if (fresh)
            OSTRA_LOG(Ostra::LOG_WARN, "zurt epoll_add_usock failed, epid %d, zurt sockfd %I64d, event 0x%x, %s\n",
                      set, rec->m_key, rec->m_event_mask, Zurt::getlasterror_desc());
        else
            OSTRA_LOG(Ostra::LOG_WARN, "zurt epoll_modify_usock failed, epid %d, zurt sockfd %I64d, event 0x%x, %s\n",
                      set, rec->m_key, rec->m_event_mask, Zurt::getlasterror_desc());
        return -1;
    }
    if (r > 0 && c.count.fetch_add(1) == 0)
        c.wake.post();
    return 0;
}

uint16_t ready_bits(const SEvent* rec, uint32_t events) {
    if (events & Zurt::ZURT_EPOLL_ERR)
        return EV_POLLERR;
    uint16_t bits = 0;
    if ((rec->m_event_mask & MASK_READ) && (events & Zurt::ZURT_EPOLL_IN))
        bits |= EV_POLLIN;
    if ((rec->m_event_mask & MASK_WRITE) && (events & Zurt::ZURT_EPOLL_OUT))
        bits |= EV_POLLOUT;
    return bits;
}

// Queues the record of one ready entry to its owner's pool. It leaves the set
// and the hash meanwhile (the registry's Add brings it back), so a slot that
// frees it leaves nothing behind here.
void dispatch(Collector& c, const Zurt::EpollEvent& entry) {
    SEvent* rec;
    {
        Ostra::CGuard g(c.hash_lock);
        SEvent** link = find_link(c, entry.fd);
        if (!link || !(*link)->m_lock.tryEnter())
            return; // unknown, or busy: reported again at the next wait
        rec = *link;
        if (rec->IsQueued() || ready_bits(rec, entry.events) != 0)
            unlink_at(link);
    }
    if (rec->IsQueued()) {
        OSTRA_LOG(Ostra::LOG_WARN,
                  "this:%p CZurtIoCollecter::ThreadProc, some events has not processed, please check it, fd:%I64d, "
                  "revents:%d\n",
                  &c, rec->m_key, rec->Revents());
        withdraw(c, rec);
        rec->m_lock.leave();
        return;
    }
    const uint16_t bits = ready_bits(rec, entry.events);
    if (!bits) {
        rec->m_lock.leave(); // an interest changed since the wait
        return;
    }
    rec->MarkReady(bits);
    withdraw(c, rec);
    const int64_t owner = rec->Owner();
    rec->m_lock.leave();
    NetThreadState::PostMain(CIdPool::SlotOf(owner), rec);
}

} // namespace

int CZurtIoCollecter::Init() {
    Collector& c = collector();
    Ostra::CGuard life(c.life);
    if (c.initialised.load())
        return 0;
    const int set = Zurt::epoll_create();
    if (set < 0) {
        OSTRA_LOG(Ostra::LOG_WARN, "epoll_create failed%s\n", Zurt::getlasterror_desc());
        return -1;
    }
    c.count = 0;
    c.set = set;
    c.thread = new Ostra::CThreadLite(Ostra::CThreadLite::Proc(&CZurtIoCollecter::ThreadProc), "Zurt_IoDispatcher",
                                      64, 0, 0);
    if (!c.thread->createThread()) {
        // Sockets registered now would never be reported: start-up fails.
        OSTRA_LOG(Ostra::LOG_WARN, "createThread failed\n");
        delete c.thread;
        c.thread = nullptr;
        c.set = -1;
        Zurt::epoll_release(set);
        return -1;
    }
    c.initialised = 1;
    return 0;
}

void CZurtIoCollecter::Shutdown() {
    Collector& c = collector();
    Ostra::CGuard life(c.life);
    if (!c.initialised.load())
        return;
    c.initialised = 0;
    c.thread->cancelThread();
    c.wake.post(); // a thread asleep on an empty set
    // A thread waiting on the set: releasing it ends the wait at once.
    const int set = c.set.exchange(-1);
    Zurt::epoll_release(set);
    c.thread->destroyThread();
    delete c.thread;
    c.thread = nullptr;
    {
        Ostra::CGuard g(c.hash_lock);
        for (SEvent*& head : c.buckets)
            while (head)
                unlink_at(&head);
    }
    c.count = 0;
    while (c.wake.pend(0)) {
    }
}

int CZurtIoCollecter::Add(SEvent* rec) {
    Collector& c = collector();
    const Insertion ins = insert(c, rec);
    if (ins == INSERT_REFUSED)
        return -1;
    if (arm(c, rec, true) != 0) {
        if (ins == INSERT_DONE)
            unlink(c, rec); // a refused registration leaves nothing behind
        return -1;
    }
    return 0;
}

int CZurtIoCollecter::Modify(SEvent* rec) {
    Collector& c = collector();
    return insert(c, rec) == INSERT_REFUSED ? -1 : arm(c, rec, false);
}

void CZurtIoCollecter::Remove(SEvent* rec) {
    Collector& c = collector();
    withdraw(c, rec);
    unlink(c, rec);
}

int64_t CZurtIoCollecter::Count() { return collector().count.load(); }

namespace {

class ZurtSockets : public SockBackend {
public:
    int Watch(SEvent* rec) override { return CZurtIoCollecter::Add(rec); }
    int Change(SEvent* rec) override { return CZurtIoCollecter::Modify(rec); }
    void Forget(SEvent* rec) override { CZurtIoCollecter::Remove(rec); }
    void Pause(SEvent*) override {}
    void Expired(SEvent* rec) override { CZurtIoCollecter::Remove(rec); }
    int AfterDispatch(SEvent* rec, InputLeft, bool held, uint16_t& again) override {
        again = 0;
        return held ? 0 : CZurtIoCollecter::Add(rec);
    }
    const char* KindText(int64_t fd) override { return Zurt::ownsDescriptor(fd) ? "ZURT" : nullptr; }
};

} // namespace

SockBackend& CZurtIoCollecter::Backend() {
    static ZurtSockets* backend = new ZurtSockets; // outlives static destruction
    return *backend;
}

void CZurtIoCollecter::ThreadProc(Ostra::CThreadLite* self) {
    Collector& c = collector();
    OSTRA_LOG(Ostra::LOG_INFO, "CZurtIoCollecter::ThreadProc thread start...\n");
    while (self->looping()) {
        if (c.count.load() <= 0) {
            c.wake.pend();
            continue;
        }
        const int set = c.set.load();
        const int n = Zurt::epoll_wait(set, c.events, kMaxEvents, -1);
        if (n < 0) {
            if (!self->looping())
                break;
            OSTRA_LOG(Ostra::LOG_WARN, "zurt epoll_wait failed, epid:%d, %s\n", set, Zurt::getlasterror_desc());
            c.wake.pend(kBackoffMs);
            continue;
        }
        for (int i = 0; i < n && self->looping(); ++i)
            dispatch(c, c.events[i]);
    }
}

} // namespace Quorix
} // namespace Darazad
