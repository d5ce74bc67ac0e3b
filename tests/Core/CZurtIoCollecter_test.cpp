/*
 * Checks the collector that watches Zurt sockets and passes ready ones to their owner's pool,
 * using real loopback connections. Register and Unregister stand in for the registry: they place a
 * record in the pool's socket table and in the collector, and take it out again. Once a socket is
 * ready, the collector queues its record, a worker calls Handler, and the callback set by
 * RemoveOnCallback removes the record. Tests therefore poll Registered until it turns false and
 * then compare exact call counts. CollectorTest starts the pool before the collector and stops
 * them in the reverse order.
 */
#include "Core/CZurtIoCollecter.h"

#include "Core/CSockTimer.h"
#include "Core/CThreadPool.h"
#include "Core/EventAllocator.h"
#include "Core/HandlerState.h"
#include "Core/NetThreadState.h"
#include "Zurt/Zurt.h"

#include "support/LogCapture.h"
#include "support/SrtTsan.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Thread.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
namespace Z = Darazad::Zurt;
using QuorixTest::LogCapture;
using QuorixTest::waitUntil;
using namespace std::chrono_literals;

namespace {

// A connected pair of transport sockets on loopback, non-blocking.
struct Pair {
    int client = -1;
    int server = -1;
    int listener = -1;

    bool Open() {
        listener = Z::socket(Z::ZURT_AF_INET, Z::ZURT_SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one; getsockname reads it back into the
        // same address for connect to use.
        sockaddr_in a{};
        a.sin_family = Z::ZURT_AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (Z::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || Z::listen(listener, 16) != 0 ||
            Z::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        client = Z::socket(Z::ZURT_AF_INET, Z::ZURT_SOCK_STREAM, 0);
        if (Z::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        server = Z::accept(listener, nullptr, nullptr);
        // Non-blocking mode is set only after connect and accept, which are meant to block until
        // the connection stands. Handler::called needs it: its recv loop would otherwise hang once
        // the socket is drained.
        const bool no = false;
        for (int fd : {client, server})
            if (Z::setsockopt(fd, 0, Z::ZURT_SNDSYN, &no, 1) != 0 || Z::setsockopt(fd, 0, Z::ZURT_RCVSYN, &no, 1) != 0)
                return false;
        return server >= 0;
    }
    // Also cleans up after an Open that failed halfway. A test that closes a descriptor itself
    // sets the field to -1 so that it is not closed twice here.
    ~Pair() {
        for (int fd : {client, server, listener})
            if (fd >= 0)
                Z::close(fd);
    }
};

// Counts its callbacks per descriptor; `then` runs inside each one.
class Handler : public CNetHandler {
public:
    explicit Handler(int pool = 0) : CNetHandler(pool) {}
    // Kinds is not a callback but the number of them, and sizes the counter array.
    enum Kind { Input, Output, Exception, InputTimeout, OutputTimeout, Kinds };

    // Runs on a worker without m_mutex held, so it may call Calls or remove records. Nothing
    // guards the function object itself: set it before a dispatch can reach this handler.
    std::function<void(int fd, Kind kind)> then;

    // A descriptor that was never reported gets a fresh entry of zeros, so the answer is 0 and not
    // an error.
    int Calls(int fd, Kind kind) {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls[fd][kind];
    }
    std::string ThreadOf(int fd) {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_thread[fd];
    }

    int handle_input(int fd) override { return called(fd, Input); }
    int handle_output(int fd) override { return called(fd, Output); }
    int handle_exception(int fd) override { return called(fd, Exception); }
    int handle_input_timeout(int fd) override { return called(fd, InputTimeout); }
    int handle_output_timeout(int fd) override { return called(fd, OutputTimeout); }
    int handle_close(CNetHandler*) override {
        // The flag pointer is copied out first because the member goes with the object. It is set
        // after the delete, so whoever sees it true knows that the destructor has finished.
        std::atomic<bool>* flag = closed;
        delete this;
        if (flag)
            *flag = true;
        return 0;
    }
    std::atomic<bool>* closed = nullptr; // set once the handler is gone

private:
    // Counts first, drains second and calls `then` last. As `then` is what removes the record, a
    // test that sees the record gone also sees the count.
    int called(int fd, Kind kind) {
        std::string name;
        Darazad::Ostra::CThreadManager::instance().getThreadNameByID(Darazad::Ostra::CThread::getCurrentThreadID(),
                                                                       name);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            ++m_calls[fd][kind];
            m_thread[fd] = name;
        }
        if (kind == Input) {
            // Consumed, so that a re-armed socket is quiet again.
            char buf[256];
            while (Z::recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
        if (then)
            then(fd, kind);
        return 0;
    }

    std::mutex m_mutex;
    std::map<int, std::array<int, Kinds>> m_calls{};
    std::map<int, std::string> m_thread;
};

// A socket record of `fd` in the owner's pool, entered in the collector as
// the registry does (optionally with a timeout). The result of Add in `added`.
SEvent* Register(Handler* owner, int fd, uint32_t mask, int* added = nullptr, int timeout_ms = 0) {
    // The owner's id carries its pool slot, so the record lands in the table of the pool that will
    // run the callbacks.
    const int64_t id = HandlerAccess::Id(owner);
    CThreadPool* pool = NetThreadState::Pool(CIdPool::SlotOf(id));
    // The table lock is taken before the record lock, here and in Unregister; the opposite order
    // in one of them could deadlock.
    TableLock table = pool->Sockets().LockForWriting(fd);
    SEvent* rec = pool->Sockets().NewRecord(table, fd);
    const RecordLock locked(rec);
    rec->m_owner = id;
    rec->m_event_mask = mask;
    rec->m_pool = pool;
    rec->m_backend = &CZurtIoCollecter::Backend();
    pool->Sockets().Insert(table, rec);
    // Others may use the table from here on, but the record stays locked until return, so the
    // collector cannot report it before its timeout and its entry in the set are in place.
    table.release();
    if (timeout_ms > 0)
        CSockTimer::Add(rec, timeout_ms);
    // A refusal is only passed on. The record is in the pool's table either way, and the caller
    // still has to Unregister it.
    const int r = CZurtIoCollecter::Add(rec);
    if (added)
        *added = r;
    return rec;
}

// Removes a record as the registry does: deferred to the worker while it is
// queued or dispatched, else at once.
void Unregister(SEvent* rec) {
    CThreadPool* pool = rec->m_pool;
    TableLock table = pool->Sockets().LockForWriting(rec->m_key);
    RecordLock locked(rec);
    // A worker has or will get this record, so it is only marked and the worker finishes the
    // removal. This is the path taken from inside a callback.
    if (rec->IsQueued()) {
        table.release();
        rec->MarkRemovalPending();
        return;
    }
    // Leaves the collector first, so that no new report can start while the record is being taken
    // out of the table.
    CZurtIoCollecter::Remove(rec);
    pool->Sockets().Take(table, locked);
    if (CSockTimer::Linked(rec))
        CSockTimer::Delete(rec);
    // The record lock is moved along with the record, and `rec` is not touched after this.
    pool->Sockets().Retire(table, std::move(locked));
}

// Whether the owner's pool still holds a record for `fd`.
bool Registered(Handler* owner, int fd) {
    // For a record removed in its callback this turns false only after the callback has returned,
    // since the worker carries out the deferred removal. That makes it the signal most tests wait
    // on.
    CThreadPool* pool = NetThreadState::Pool(CIdPool::SlotOf(HandlerAccess::Id(owner)));
    const TableLock held = pool->Sockets().LockForReading(fd);
    return pool->Sockets().Find(held, fd) != nullptr;
}

// Starts the library and the collector for each test. Records registered by
// a test go away in their first callback (RemoveOnCallback), so each test
// sees exactly the dispatches the collector caused.
class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool comes first because the collector posts to it, and the transport library is
        // started before the collector needs it.
        ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
        Z::startup();
        ASSERT_EQ(0, CZurtIoCollecter::Init());
    }
    void TearDown() override {
        // With the collector stopped first, no new readiness is dispatched while the handlers are
        // closing.
        CZurtIoCollecter::Shutdown();
        // Every handler is released before its pool goes: a close request
        // still queued when the pool is destroyed is dropped with it.
        std::vector<std::unique_ptr<std::atomic<bool>>> gone;
        for (Handler* h : m_handlers) {
            // Each flag has its own allocation, so the address given to the handler stays valid
            // while the vector grows.
            gone.push_back(std::make_unique<std::atomic<bool>>(false));
            h->closed = gone.back().get();
            h->Close();
        }
        for (auto& g : gone)
            EXPECT_TRUE(waitUntil([&] { return g->load(); })) << "a handler was never released";
        // Sockets go only after the last handler, whose callbacks may still read from them, and
        // before cleanup, since ~Pair calls into the library.
        m_pairs.clear();
        Z::cleanup();
        EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    }

    // The pointer is not owned: a handler deletes itself in handle_close. TearDown closes whatever
    // is listed, so a test that closes one itself must take it off the list.
    Handler* NewHandler(int pool = 0) {
        Handler* h = new Handler(pool);
        m_handlers.push_back(h);
        return h;
    }
    Pair& NewPair() {
        // Held by pointer so that references returned earlier survive the growth of the vector.
        m_pairs.emplace_back(new Pair);
        EXPECT_TRUE(m_pairs.back()->Open()) << Z::getlasterror_desc();
        return *m_pairs.back();
    }
    SEvent* RegisterRemovedOnCallback(Handler* h, int fd, uint32_t mask, int timeout_ms = 0) {
        SEvent* rec = Register(h, fd, mask, nullptr, timeout_ms);
        std::lock_guard<std::mutex> l(m_recs_lock);
        m_recs[fd] = rec;
        return rec;
    }
    void RemoveOnCallback(Handler* h) {
        // The kind is ignored: whichever callback comes first removes the record. Descriptors
        // without an entry in m_recs are left alone.
        h->then = [this](int fd, Handler::Kind) { RemoveOnce(fd); };
    }
    // Whoever comes first, the callback or the test, removes the record.
    void RemoveOnce(int fd) {
        // Held across Unregister, so this lock comes before the table and record locks. Erasing
        // the entry under it lets just one caller remove the record; later callers find nothing
        // and return.
        std::lock_guard<std::mutex> l(m_recs_lock);
        auto it = m_recs.find(fd);
        if (it == m_recs.end())
            return;
        SEvent* rec = it->second;
        m_recs.erase(it);
        Unregister(rec);
    }

    std::vector<std::unique_ptr<Pair>> m_pairs;
    std::vector<Handler*> m_handlers;
    std::mutex m_recs_lock;
    std::map<int, SEvent*> m_recs;
};

TEST_F(CollectorTest, ReadyRecordsOfEveryPoolReachTheirOwnPool) {
    const int slot = CNetThread::CreatePrivatePool(0x80000001u, false);
    ASSERT_GT(slot, 0);
    Handler* pub = NewHandler(0);
    Handler* priv = NewHandler(slot);
    RemoveOnCallback(pub);
    RemoveOnCallback(priv);
    Pair& a = NewPair();
    Pair& b = NewPair();
    RegisterRemovedOnCallback(pub, a.server, MASK_READ);
    RegisterRemovedOnCallback(priv, b.server, MASK_READ);
    ASSERT_EQ(1, Z::send(a.client, "x", 1, 0));
    ASSERT_EQ(1, Z::send(b.client, "y", 1, 0));
    ASSERT_TRUE(waitUntil([&] { return !Registered(pub, a.server) && !Registered(priv, b.server); }));
    EXPECT_EQ(1, pub->Calls(a.server, Handler::Input));
    EXPECT_EQ(1, priv->Calls(b.server, Handler::Input));
    // Worker names end in the slot number, which shows which pool ran the callback.
    EXPECT_EQ("Quorix0", pub->ThreadOf(a.server));
    EXPECT_EQ("Quorix" + std::to_string(slot), priv->ThreadOf(b.server));
    EXPECT_EQ(0, CZurtIoCollecter::Count());
    // The private pool's handler has to be gone before the pool is destroyed, so it is closed here
    // and not in TearDown. It was created last, which is why pop_back removes the right one.
    std::atomic<bool> gone{false};
    priv->closed = &gone;
    priv->Close();
    m_handlers.pop_back();
    ASSERT_TRUE(waitUntil([&] { return gone.load(); }));
    EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
}

TEST_F(CollectorTest, ReadinessBecomesTheRegisteredBits) {
    Handler* h = NewHandler();
    RemoveOnCallback(h);
    Pair& p = NewPair();
    // A connected socket can always be written to.
    RegisterRemovedOnCallback(h, p.client, MASK_WRITE);
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, p.client); }));
    EXPECT_EQ(1, h->Calls(p.client, Handler::Output));
    EXPECT_EQ(0, h->Calls(p.client, Handler::Input));

    // A broken connection is an error, whatever was registered.
    Pair& q = NewPair();
    Z::close(q.client);
    q.client = -1;
    // Registering only after the break has been noticed makes the error the first thing there is
    // to report.
    ASSERT_TRUE(waitUntil([&] { return Z::getsockstate(q.server) == Z::ZURT_BROKEN; }));
    RegisterRemovedOnCallback(h, q.server, MASK_READ);
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, q.server); }));
    EXPECT_EQ(1, h->Calls(q.server, Handler::Exception));
    EXPECT_EQ(0, h->Calls(q.server, Handler::Input));
}

TEST_F(CollectorTest, FirstSocketWakesTheSleepingCollector) {
    LogCapture log;
    Handler* h = NewHandler();
    RemoveOnCallback(h);
    EXPECT_EQ(0, CZurtIoCollecter::Count());
    Pair& p = NewPair();
    // Sent before the record exists: the collector must notice data that was there before the
    // socket was added, not just new arrivals.
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    ASSERT_TRUE(waitUntil([&] { return Z::getsockstate(p.server) == Z::ZURT_CONNECTED; }));
    RegisterRemovedOnCallback(h, p.server, MASK_READ);
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, p.server); }));
    EXPECT_EQ(1, h->Calls(p.server, Handler::Input));
    // Having no sockets must not show up as failing waits in the log.
    EXPECT_EQ(0, log.count("epoll_wait failed"));
}

TEST_F(CollectorTest, SameDescriptorTwiceKeepsTheFirstRecord) {
    LogCapture log;
    Handler* first = NewHandler();
    Handler* second = NewHandler();
    RemoveOnCallback(first);
    Pair& p = NewPair();
    RegisterRemovedOnCallback(first, p.server, MASK_READ);
    // The second pool-less record never enters the table: only the collector
    // is asked about it.
    SEvent* dup = EventAllocator::Alloc(p.server);
    dup->m_owner = HandlerAccess::Id(second);
    dup->m_event_mask = MASK_READ;
    // Add, Modify and Remove are called with the record's lock held, as Register and Unregister
    // do.
    dup->m_lock.enter();
    EXPECT_EQ(-1, CZurtIoCollecter::Add(dup));
    dup->m_lock.leave();
    EXPECT_EQ(1, log.count("CZurtIoCollecter: Add zurt key " + std::to_string(p.server) + " again"));
    // The refused duplicate changes nothing: the count stays at one and the first record still
    // gets its event below.
    EXPECT_EQ(1, CZurtIoCollecter::Count());

    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    ASSERT_TRUE(waitUntil([&] { return !Registered(first, p.server); }));
    EXPECT_EQ(1, first->Calls(p.server, Handler::Input));
    EXPECT_EQ(0, second->Calls(p.server, Handler::Input));
    dup->m_lock.enter();
    CZurtIoCollecter::Remove(dup); // not in the hash: nothing happens
    dup->m_lock.leave();
    EventAllocator::Free(dup);
}

TEST_F(CollectorTest, ExceptOnlyNeverEntersTheSet) {
    Handler* h = NewHandler();
    RemoveOnCallback(h);
    Pair& p = NewPair();
    SEvent* rec = Register(h, p.server, MASK_EXCEPT);
    // Except alone asks for no readiness, so the record is in the pool's table but not in the
    // collector's set.
    EXPECT_EQ(0, CZurtIoCollecter::Count());
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    // Another socket's dispatch proves that a wait round went by.
    Pair& q = NewPair();
    RegisterRemovedOnCallback(h, q.client, MASK_WRITE);
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, q.client); }));
    EXPECT_EQ(0, h->Calls(p.server, Handler::Input));
    EXPECT_EQ(0, h->Calls(p.server, Handler::Exception));
    EXPECT_EQ(0, CZurtIoCollecter::Count());

    // Adding Read later enters it.
    {
        // Entered before Modify, because the callback may run as soon as the record's lock is free
        // and looks the record up here.
        std::lock_guard<std::mutex> l(m_recs_lock);
        m_recs[p.server] = rec;
    }
    rec->m_lock.enter();
    // The byte sent earlier is still unread, so adding Read is enough to get a callback without
    // another send.
    rec->m_event_mask |= MASK_READ;
    EXPECT_EQ(0, CZurtIoCollecter::Modify(rec));
    rec->m_lock.leave();
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, p.server); }));
    EXPECT_EQ(1, h->Calls(p.server, Handler::Input));
}

TEST_F(CollectorTest, ModifyToNoInterestLeavesTheSet) {
    Handler* h = NewHandler();
    Pair& p = NewPair();
    // Starts at a value that success would not give, so the 0 checked below must come from Add.
    int added = -1;
    SEvent* rec = Register(h, p.server, MASK_READ, &added);
    EXPECT_EQ(0, added);
    EXPECT_EQ(1, CZurtIoCollecter::Count());
    rec->m_lock.enter();
    // The mask is changed and passed on under one hold of the lock. The record leaves the set but
    // stays in the pool's table, which is why the test still has to Unregister it.
    rec->m_event_mask = MASK_NONE;
    EXPECT_EQ(0, CZurtIoCollecter::Modify(rec));
    rec->m_lock.leave();
    EXPECT_EQ(0, CZurtIoCollecter::Count());
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    Pair& q = NewPair();
    RemoveOnCallback(h);
    // Its dispatch shows that the collector went on working after the byte for the first socket
    // was sent, so the missing Input call is not just a matter of time.
    RegisterRemovedOnCallback(h, q.client, MASK_WRITE);
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, q.client); }));
    EXPECT_EQ(0, h->Calls(p.server, Handler::Input));
    Unregister(rec);
}

TEST_F(CollectorTest, BusyRecordIsReportedOnceItsLockIsFree) {
    Handler* h = NewHandler();
    RemoveOnCallback(h);
    Pair& p = NewPair();
    SEvent* rec = RegisterRemovedOnCallback(h, p.server, MASK_READ);
    // Plays a thread that is busy with the record while data arrives.
    rec->m_lock.enter();
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    std::this_thread::sleep_for(200ms); // the collector meets the held lock meanwhile
    EXPECT_EQ(0, h->Calls(p.server, Handler::Input));
    EXPECT_EQ(0, rec->m_revents);
    // No more data is sent after this, so the callback below proves that readiness met under the
    // held lock was not lost.
    rec->m_lock.leave();
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, p.server); }));
    EXPECT_EQ(1, h->Calls(p.server, Handler::Input));
}

TEST_F(CollectorTest, ReadyWhileItsTimeoutIsArmedIsQueuedOnce) {
    Handler* h = NewHandler();
    Pair& p = NewPair();
    SEvent* rec = nullptr;
    std::atomic<bool> in_callback{false}, release{false};
    // Input holds the worker until the test lets go, which keeps the record in dispatch while its
    // 500 ms timeout passes. Other kinds return at once and are only counted.
    h->then = [&](int, Handler::Kind kind) {
        if (kind != Handler::Input)
            return;
        in_callback = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    };
    rec = Register(h, p.server, MASK_READ, nullptr, 500);
    rec->m_lock.enter();
    // Read before anything is sent, so this is the deadline as first armed.
    const int64_t expiry = rec->m_timer.m_time_out;
    rec->m_lock.leave();
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    ASSERT_TRUE(waitUntil([&] { return in_callback.load(); }));
    // The timeout passes while the event is being handled.
    ASSERT_TRUE(waitUntil([&] { return CSockTimer::Clock() >= static_cast<uint64_t>(expiry) + 500; }));
    release = true;
    // The pending events return to 0 when the worker is done with the record. They are read under
    // its lock, since the worker changes them.
    ASSERT_TRUE(waitUntil([&] {
        rec->m_lock.enter();
        const bool idle = rec->m_revents == 0;
        rec->m_lock.leave();
        return idle;
    }));
    EXPECT_EQ(1, h->Calls(p.server, Handler::Input));
    EXPECT_EQ(0, h->Calls(p.server, Handler::InputTimeout));
    Unregister(rec);
}

TEST_F(CollectorTest, TimedOutRecordIsNoLongerReported) {
    Handler* h = NewHandler();
    RemoveOnCallback(h);
    Pair& p = NewPair();
    SEvent* rec = RegisterRemovedOnCallback(h, p.server, MASK_READ);
    // What the socket timer does when the timeout fires.
    rec->m_lock.enter();
    // Out of the set first, then the timeout bit: data arriving later can no longer add a
    // readiness event to the same dispatch.
    CZurtIoCollecter::Remove(rec);
    rec->m_revents = EV_POLLIN_TIMEOUT;
    rec->m_lock.leave();
    EXPECT_EQ(0, CZurtIoCollecter::Count());
    // Posts the record to its owner's pool by hand, as no timeout was armed for it.
    NetThreadState::PostMain(CIdPool::SlotOf(rec->m_owner), rec);
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, p.server); }));
    EXPECT_EQ(1, h->Calls(p.server, Handler::InputTimeout));
    EXPECT_EQ(0, h->Calls(p.server, Handler::Input));
}

TEST_F(CollectorTest, RemovalRacingReadinessNeverLosesOrReusesARecord) {
    Handler* h = NewHandler();
    RemoveOnCallback(h);
    // Of the 40 records, the 20 with even index are removed by the test while the sender runs; the
    // 20 with odd index are left to their callbacks.
    constexpr int kPairs = 40;
    std::vector<Pair*> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(&NewPair());
        RegisterRemovedOnCallback(h, pairs.back()->server, MASK_READ);
    }
    std::thread sender([&] {
        for (Pair* p : pairs)
            Z::send(p->client, "x", 1, 0);
    });
    // Remove every other record while its readiness may be on its way.
    for (int i = 0; i < kPairs; i += 2)
        RemoveOnce(pairs[i]->server);
    sender.join();
    for (int i = 0; i < kPairs; ++i)
        ASSERT_TRUE(waitUntil([&] { return !Registered(h, pairs[i]->server); })) << i;
    // Odd records can leave only through their callback, so exactly one Input call is due.
    for (int i = 1; i < kPairs; i += 2)
        EXPECT_EQ(1, h->Calls(pairs[i]->server, Handler::Input)) << i;
    // An even record may have been removed before or after its dispatch, so zero or one call is
    // right, but never two.
    for (int i = 0; i < kPairs; ++i)
        EXPECT_GE(1, h->Calls(pairs[i]->server, Handler::Input)) << i;
    ASSERT_TRUE(waitUntil([&] { return CZurtIoCollecter::Count() == 0; }));
}

TEST_F(CollectorTest, ShutdownStopsTheThreadWhileSocketsAreInTheSet) {
    Handler* h = NewHandler();
    Pair& p = NewPair();
    SEvent* rec = Register(h, p.server, MASK_READ); // nothing ever arrives
    ASSERT_EQ(1, CZurtIoCollecter::Count());
    // Waits until the collector's thread is listed by name, so that Shutdown meets a running
    // thread and not one still starting.
    ASSERT_TRUE(waitUntil([] {
        std::string name;
        for (unsigned long id : Darazad::Ostra::CThreadManager::instance().getThreadIDs())
            if (Darazad::Ostra::CThreadManager::instance().getThreadNameByID(id, name) && name == "Zurt_IoDispatcher")
                return true;
        return false;
    }));
    // No data ever arrives, so Shutdown itself has to end the wait; five seconds is a generous
    // bound for that.
    const auto t0 = std::chrono::steady_clock::now();
    CZurtIoCollecter::Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Stopping empties the set but leaves the record in the pool's table, so the same pointer can
    // be added again after Init.
    EXPECT_EQ(0, CZurtIoCollecter::Count());

    // Started again, the same record can be entered anew.
    ASSERT_EQ(0, CZurtIoCollecter::Init());
    {
        std::lock_guard<std::mutex> l(m_recs_lock);
        m_recs[p.server] = rec;
    }
    RemoveOnCallback(h);
    rec->m_lock.enter();
    EXPECT_EQ(0, CZurtIoCollecter::Add(rec));
    rec->m_lock.leave();
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, p.server); }));
    EXPECT_EQ(1, h->Calls(p.server, Handler::Input));
}

TEST_F(CollectorTest, RefusedAddLeavesNothingBehind) {
    LogCapture log;
    Handler* h = NewHandler();
    Pair& p = NewPair();
    CZurtIoCollecter::Shutdown(); // no set to enter
    // Starts at 0 so that the -1 below must have come from Add.
    int added = 0;
    SEvent* refused = Register(h, p.server, MASK_READ, &added);
    EXPECT_EQ(-1, added);
    EXPECT_TRUE(log.contains("zurt epoll_add_usock failed"));
    // Although the collector refused it, the record is in the pool's table and has to leave before
    // the descriptor is registered again.
    Unregister(refused);
    ASSERT_EQ(0, CZurtIoCollecter::Init());
    // Had the refused record stayed in the hash, this one would be refused
    // as a second record of the descriptor.
    RemoveOnCallback(h);
    RegisterRemovedOnCallback(h, p.server, MASK_READ);
    EXPECT_FALSE(log.contains("again"));
    ASSERT_EQ(1, Z::send(p.client, "x", 1, 0));
    ASSERT_TRUE(waitUntil([&] { return !Registered(h, p.server); }));
    EXPECT_EQ(1, h->Calls(p.server, Handler::Input));
}

TEST_F(CollectorTest, FailingWaitsBackOff) {
    LogCapture log;
    Handler* h = NewHandler();
    Pair& p = NewPair();
    // Keeps the set from being empty, so the collector really waits on it and meets the failure.
    SEvent* rec = Register(h, p.server, MASK_READ);
    // The collector's set is the only one here: taking it away makes every
    // wait fail.
    for (int set = 0; set < 64; ++set)
        Z::epoll_release(set);
    ASSERT_TRUE(log.waitFor("zurt epoll_wait failed"));
    std::this_thread::sleep_for(500ms);
    // Ten lines over 500 ms allow about one failure every 50 ms; a loop that retried without a
    // pause would go far beyond that.
    EXPECT_LE(log.count("zurt epoll_wait failed"), 10u);
    Unregister(rec);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Without room for another thread's stack the collector cannot start.
TEST(CollectorStart, FailsWhenItsThreadCannotStart) {
    // This style runs the child as a fresh start of the test program, without threads left over
    // from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child caps its address space at its present size, pages from statm times the page size,
    // plus 2 MiB, which is too little for a usual thread stack of 8 MiB. Exit code 0 means that
    // Init reported failure, 1 that it returned something else, and 2 that the size could not be
    // read. The limit ends with the child and does not touch other tests.
    EXPECT_EXIT(
        {
            Z::startup();
            rlimit lim;
            getrlimit(RLIMIT_AS, &lim);
            long pages = 0;
            FILE* f = fopen("/proc/self/statm", "r");
            if (!f || fscanf(f, "%ld", &pages) != 1)
                _exit(2);
            fclose(f);
            lim.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2 << 20);
            setrlimit(RLIMIT_AS, &lim);
            _exit(CZurtIoCollecter::Init() == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

} // namespace
