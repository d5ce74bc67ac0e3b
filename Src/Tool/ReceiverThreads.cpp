// Lock order: the library's global lock (held by the teardown), then
// shared().attach_lock, then SReceiverThread::lock. Receivers are called, and
// removed ones finished, with no list lock held.
#include "Tool/ReceiverThreads.h"

#include "Core/ReactorSettings.h"
#include "Core/StartupList.h"
#include "Ostra/Processors.h"
#include "Tool/ReceiverState.h"

#include <Quorix/CMediaStreamReceiver.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>
#include <Darazad/Ostra/Thread.h>
#include <Darazad/Ostra/Time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <vector>

namespace Darazad {
namespace Quorix {

namespace {

constexpr uint64_t kWritePeriod = 40000; // us, group 1
constexpr uint64_t kAlign = 100000;      // ticks are aligned to multiples of 100 ms
constexpr int64_t kDriftPeriods = 20;    // drift that re-bases the clock

} // namespace

// One receiver thread and its list.
struct SReceiverThread {
    // Set by Attach before each run, then owned by the running thread.
    uint64_t time_base = 0; // us
    int64_t tick = 0;
    uint64_t period = 0; // us
    unsigned int index = 0;
    unsigned int group = 0;
    unsigned int count = 0; // threads in the group
    int cpu = 0;            // processor it is pinned to

    Ostra::CMutex lock; // guards the list, the count and `running`
    CMediaStreamReceiver* first = nullptr;
    CMediaStreamReceiver* last = nullptr;
    unsigned int receivers = 0;
    bool running = false; // a run is under way or starting

    Ostra::CSemaphore wake{0}; // cuts a sleep short at teardown
    std::unique_ptr<Ostra::CThreadLite> thread;
};

namespace {

struct Tables {
    std::vector<std::unique_ptr<SReceiverThread>> groups[2];
    ThreadSettings settings;
};

struct Shared {
    Ostra::CMutex attach_lock;
    Tables* tables = nullptr; // built on first use, under the attach lock
    bool closing = false;     // the teardown is joining the threads: no attaching
};

Shared& shared() {
    static Shared* s = new Shared; // reachable after static destruction
    return *s;
}

// The processors of the affinity mask, as many as the process may keep
// busy (its cgroup's CPU quota); at least one entry.
std::vector<int> usable_processors() {
    std::vector<int> cpus = Ostra::allowedProcessors();
    cpus.resize(std::min<size_t>(cpus.size(), Ostra::usableProcessorCount()));
    return cpus;
}

Tables* build_tables(const ThreadSettings& settings) {
    Tables* t = new Tables;
    t->settings = settings;
    std::vector<int> cpus = usable_processors();
    for (unsigned int g = 0; g < 2; ++g) {
        for (unsigned int i = 0; i < cpus.size(); ++i) {
            auto th = std::make_unique<SReceiverThread>();
            th->index = i;
            th->group = g;
            th->count = static_cast<unsigned int>(cpus.size());
            th->cpu = cpus[i];
            t->groups[g].push_back(std::move(th));
        }
    }
    return t;
}

void pin(const SReceiverThread* th) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(th->cpu, &set);
    int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (rc != 0) // the allowed set changed since the tables were built: run unpinned
        OSTRA_LOG(Ostra::LOG_DEBUG, "stream_receiver_thread %u/%u not pinned to processor %d. error:%d, %s\n",
                  th->group, th->index, th->cpu, rc, strerror(rc));
}

// The first thread with the fewest receivers.
SReceiverThread* least_loaded(const std::vector<std::unique_ptr<SReceiverThread>>& group) {
    SReceiverThread* th = nullptr;
    unsigned int fewest = 0;
    for (const auto& candidate : group) {
        Ostra::CGuard tg(candidate->lock);
        if (!th || candidate->receivers < fewest) {
            th = candidate.get();
            fewest = candidate->receivers;
        }
    }
    return th;
}

void sleep_ms(SReceiverThread* th, int64_t ms) {
    if (ms > 0)
        th->wake.pend(static_cast<int>(ms));
}

// The thread tables are built on the first StartReceive; teardown stops their
// threads and finishes the receivers still listed while the pools exist.
const StartupRegistration kStep(StartupOrder::kTool + 10,
                                {"media receiver threads", nullptr, &ReceiverThreads::Shutdown});

} // namespace

SReceiverState* ReceiverThreads::state_of(CMediaStreamReceiver* receiver) { return receiver->m_receiver; }

int ReceiverThreads::Attach(CMediaStreamReceiver* receiver, uint32_t mode) {
    Shared& S = shared();
    bool built;
    {
        Ostra::CGuard ag(S.attach_lock);
        if (S.closing) {
            errno = ESHUTDOWN;
            return -1;
        }
        built = S.tables != nullptr;
    }
    // The settings live under the library's global lock, which the teardown
    // holds while it takes the attach lock and joins the threads.
    ThreadSettings settings;
    if (!built)
        settings = ReactorSettings::RecvThreadSettings();
    Ostra::CGuard ag(S.attach_lock);
    if (S.closing || (built && !S.tables)) { // torn down meanwhile
        errno = ESHUTDOWN;
        return -1;
    }
    if (!S.tables) {
        S.tables = build_tables(settings);
    }
    SReceiverThread* th = least_loaded(S.tables->groups[mode == CMediaStreamReceiver::MODE_WRITE ? 1 : 0]);
    bool start;
    receiver->AddRef();
    {
        Ostra::CGuard tg(th->lock);
        state_of(receiver)->next = nullptr;
        if (th->last)
            state_of(th->last)->next = receiver;
        else
            th->first = receiver;
        th->last = receiver;
        ++th->receivers;
        start = !th->running;
        th->running = true;
    }
    if (!start || start_run(th, S.tables->settings, ag))
        return 0;

    int err = errno;
    {
        Ostra::CGuard tg(th->lock);
        unlink(th, receiver, tg);
        --th->receivers;
        th->running = false;
    }
    receiver->DecRef(); // the handler table still holds its own reference
    errno = err;
    return -1;
}

bool ReceiverThreads::start_run(SReceiverThread* th, const ThreadSettings& settings, const Ostra::CGuard&) {
    if (!th->thread)
        th->thread = std::make_unique<Ostra::CThreadLite>(
            Ostra::CThreadLite::Proc([th](Ostra::CThreadLite*) { run(th); }), "stream_receiver_thread",
            settings.priority, settings.policy, settings.stack);
    // A previous run decided to end before this receiver came; it calls no
    // receiver any more.
    while (!th->thread->isThreadOver())
        Ostra::CThread::sleep(10);
    th->period = th->group == 0 ? static_cast<uint64_t>(ReactorSettings::RcvBudget()) : kWritePeriod;
    const uint64_t now = Ostra::CTime::getCurrentMicroSecond();
    start_clock(th, now);
    // The run starts at the grid's current tick: the ticks of the aligned
    // start that have passed already are not caught up, or they would run
    // back to back and count a paced receiver's wait down at once.
    th->tick = now > th->time_base ? static_cast<int64_t>((now - th->time_base) / th->period) : 0;
    while (th->wake.tryPend()) {
    }
    errno = 0;
    return th->thread->createThread();
}

void ReceiverThreads::Shutdown() {
    Shared& S = shared();
    Tables* t;
    {
        Ostra::CGuard ag(S.attach_lock);
        t = S.tables;
        S.tables = nullptr;
        S.closing = t != nullptr;
    }
    if (!t)
        return;
    // Joined outside the attach lock: a callback may be attaching right now.
    for (auto& group : t->groups) {
        for (auto& th : group) {
            if (!th->thread)
                continue;
            th->thread->cancelThread();
            th->wake.post();
            th->thread->destroyThread();
        }
    }
    for (auto& group : t->groups) {
        for (auto& th : group) {
            CMediaStreamReceiver* chain;
            {
                Ostra::CGuard tg(th->lock);
                chain = th->first;
                th->first = th->last = nullptr;
                th->receivers = 0;
                th->running = false;
            }
            finish_chain(chain);
        }
    }
    delete t;
    Ostra::CGuard ag(S.attach_lock);
    S.closing = false;
}

void ReceiverThreads::run(SReceiverThread* th) {
    pin(th);
    while (th->thread->looping()) {
        ++th->tick;
        CMediaStreamReceiver* first;
        CMediaStreamReceiver* last;
        CMediaStreamReceiver* removed;
        {
            Ostra::CGuard tg(th->lock);
            removed = unlink_removed(th, tg);
            first = th->first;
            last = th->last;
        }
        finish_chain(removed);
        {
            // Decided under the lock that appends: a receiver that comes
            // later starts a new run.
            Ostra::CGuard tg(th->lock);
            if (th->receivers == 0) {
                th->running = false;
                return;
            }
        }
        // Receivers appended after the snapshot wait for the next tick; only
        // this thread unlinks, so the snapshot's links stay valid.
        for (CMediaStreamReceiver* r = first; r; r = (r == last ? nullptr : state_of(r)->next)) {
            if (state_of(r)->state.load(std::memory_order_acquire) == kReceiverRunning)
                r->do_receive(th->period);
        }
        pace(th);
    }
}

void ReceiverThreads::pace(SReceiverThread* th) {
    const int64_t period = static_cast<int64_t>(th->period);
    uint64_t now = Ostra::CTime::getCurrentMicroSecond();
    int64_t due = static_cast<int64_t>(th->time_base) + (th->tick + 1) * period;
    int64_t delay = due - static_cast<int64_t>(now);
    if (delay < -kDriftPeriods * period || delay > kDriftPeriods * period) {
        start_clock(th, now);
        if (th->group == 0) {
            th->tick = 0;
            sleep_ms(th, period / 1000);
        } else {
            th->tick = 1;
        }
        return;
    }
    if (delay >= 1000)
        sleep_ms(th, delay / 1000);
}

void ReceiverThreads::start_clock(SReceiverThread* th, uint64_t now) {
    th->time_base = th->index * th->period / th->count + now / kAlign * kAlign;
}

CMediaStreamReceiver* ReceiverThreads::unlink_removed(SReceiverThread* th, const Ostra::CGuard& list_lock) {
    CMediaStreamReceiver* chain = nullptr;
    CMediaStreamReceiver* prev = nullptr;
    CMediaStreamReceiver* r = th->first;
    while (r) {
        CMediaStreamReceiver* next = state_of(r)->next;
        if (state_of(r)->state.load(std::memory_order_acquire) == kReceiverRemoved) {
            unlink_after(th, prev, r, list_lock);
            --th->receivers;
            state_of(r)->next = chain;
            chain = r;
        } else {
            prev = r;
        }
        r = next;
    }
    return chain;
}

void ReceiverThreads::unlink(SReceiverThread* th, CMediaStreamReceiver* receiver, const Ostra::CGuard& list_lock) {
    CMediaStreamReceiver* prev = nullptr;
    for (CMediaStreamReceiver* r = th->first; r; prev = r, r = state_of(r)->next) {
        if (r == receiver) {
            unlink_after(th, prev, r, list_lock);
            return;
        }
    }
}

void ReceiverThreads::unlink_after(SReceiverThread* th, CMediaStreamReceiver* prev, CMediaStreamReceiver* r,
                                   const Ostra::CGuard&) {
    CMediaStreamReceiver* next = state_of(r)->next;
    if (prev)
        state_of(prev)->next = next;
    else
        th->first = next;
    if (th->last == r)
        th->last = prev;
    state_of(r)->next = nullptr;
}

void ReceiverThreads::finish_chain(CMediaStreamReceiver* chain) {
    while (chain) {
        CMediaStreamReceiver* next = state_of(chain)->next;
        state_of(chain)->next = nullptr;
        chain->finish_removed();
        chain->DecRef();
        chain = next;
    }
}

} // namespace Quorix
} // namespace Darazad
