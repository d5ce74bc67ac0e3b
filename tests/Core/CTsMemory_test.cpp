/*
 * These tests check a block allocator that keeps freed blocks in per-class lists, one set shared
 * by the process (Malloc and Free) and one set per thread (TsMalloc and TsFree). An inspector
 * reads the header in front of a block and the list counters, which shows which class served a
 * request and which pool took the block back. The freeing call, not the allocating one, decides
 * where a block goes. A thread must call CreateMemPool before TsMalloc can serve it from a list,
 * and blocks may outlive the pool they came from.
 */
#include <Quorix/CTsMemory.h>

#include <Darazad/Ostra/Mutex.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Darazad {
namespace Quorix {

// Reads the block headers and the pool tables.
class CTsMemoryInspector {
public:
    static uint32_t blockClass(const void* p) { return header(p)->m_class; }
    static uint32_t blockSize(const void* p) { return header(p)->m_size; }
    static unsigned int maxKept(uint32_t cls) { return CTsMemory::m_mem_template[cls].m_max; }
    static unsigned int classSize(uint32_t cls) { return CTsMemory::m_mem_template[cls].m_size; }
    // The shared tables are read under the pool mutex because other threads may create, change or
    // destroy them. The thread pool belongs to the caller and is read without a lock.
    static bool hasSharedPool() {
        Ostra::CGuard guard(CTsMemory::m_pool_mutex);
        return CTsMemory::m_mem_pool != nullptr;
    }
    static bool hasThreadPool() { return CTsMemory::thread_pool() != nullptr; }
    static unsigned int sharedHeld(uint32_t cls) {
        Ostra::CGuard guard(CTsMemory::m_pool_mutex);
        return CTsMemory::m_mem_pool ? CTsMemory::m_mem_pool[cls].m_count : 0;
    }
    // Reports on the calling thread only. The result 0 can mean an empty list or no pool at all,
    // so tests that care also ask hasThreadPool.
    static unsigned int threadHeld(uint32_t cls) {
        CTsMemory::mem_head* pool = CTsMemory::thread_pool();
        return pool ? pool[cls].m_count : 0;
    }

private:
    // The header lies directly before the bytes handed to the caller, so stepping back one
    // mem_block finds it. This holds only for pointers that came from CTsMemory.
    static const CTsMemory::mem_block* header(const void* p) {
        return static_cast<const CTsMemory::mem_block*>(p) - 1;
    }
};

} // namespace Quorix
} // namespace Darazad

namespace {

using Darazad::Quorix::CTsMemory;
using Insp = Darazad::Quorix::CTsMemoryInspector;
// Class value of a block that belongs to no list. Such a block has exactly the requested size, and
// Free gives it back to the heap.
constexpr uint32_t kUnclassed = 0xFFFFFFFFu;

// The calling thread and the process each have a pool for the duration of a
// test; both are gone afterwards, whatever the test did.
class TsMemory : public ::testing::Test {
protected:
    void SetUp() override { CTsMemory::CreateMemPool(); }
    // Some tests destroy one or both pools themselves, so both calls here must also work when the
    // pool is already gone.
    void TearDown() override {
        CTsMemory::DestroyThreadMemPool();
        CTsMemory::DestroyMemPool();
    }
};

// Runs `body` on a fresh thread and waits for it.
template <class F>
void onOtherThread(F body) {
    // The join comes before the return, so the body may capture the caller's locals by reference.
    std::thread t(body);
    t.join();
}

struct ClassCase {
    unsigned int n;
    uint32_t cls;
    uint32_t size;
};

// The rows sit on both sides of the class borders. Up to 128 bytes the classes are 8 bytes apart:
// 100 rounds up to 104 = 13 * 8, which is class 12 counting from 0. The last class ends at 229376,
// so one byte more gives an unclassed block.
const ClassCase kClassCases[] = {
    {0, 0, 8}, // served as 1 byte
    {1, 0, 8},           {8, 0, 8},           {9, 1, 16},          {100, 12, 104},      {128, 15, 128},
    {129, 16, 256},      {256, 16, 256},      {257, 17, 512},      {512, 17, 512},      {513, 18, 1500},
    {1500, 18, 1500},    {1501, 19, 4096},    {4096, 19, 4096},    {4097, 20, 8192},    {8192, 20, 8192},
    {8193, 21, 12288},   {65536, 34, 65536},  {65537, 35, 81920},  {81920, 35, 81920},  {81921, 36, 98304},
    {98305, 37, 114688}, {229376, 44, 229376}, {229377, kUnclassed, 229377}, {300000, kUnclassed, 300000},
};

TEST_F(TsMemory, RequestsAreRoundedToTheirClassOrGetAnExactUnclassedBlock) {
    for (bool shared : {true, false}) {
        for (const ClassCase& c : kClassCases) {
            SCOPED_TRACE(testing::Message() << (shared ? "Malloc(" : "TsMalloc(") << c.n << ")");
            void* p = shared ? CTsMemory::Malloc(c.n) : CTsMemory::TsMalloc(c.n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(Insp::blockClass(p), c.cls);
            EXPECT_EQ(Insp::blockSize(p), c.size);
            // The header must not spoil the alignment: the address after it has to suit any
            // standard type, as with malloc.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
            std::memset(p, 0xA5, c.size); // the whole class size is usable
            shared ? CTsMemory::Free(p) : CTsMemory::TsFree(p);
        }
    }
}

// No fixture is needed, because the class table can be read without any pool.
TEST(TsMemoryTemplate, ClassSizesAndCapsFollowTheTable) {
    struct Range {
        // Describes a run of classes whose size grows evenly: class c has size0 + (c - first) *
        // step bytes. For class 36 that is 81920 + 1 * 16384 = 98304. A run of one class has step
        // 0.
        uint32_t first, last, size0, step, cap;
    };
    const Range ranges[] = {
        {0, 15, 8, 8, 2048},          {16, 16, 256, 0, 2048},    {17, 17, 512, 0, 2048},
        {18, 18, 1500, 0, 4096},      {19, 19, 4096, 0, 2048},   {20, 20, 8192, 0, 2048},
        {21, 34, 12288, 4096, 128},   {35, 36, 81920, 16384, 128}, {37, 44, 114688, 16384, 64},
        {45, 45, 0, 0, 0},
    };
    for (const Range& r : ranges) {
        for (uint32_t c = r.first; c <= r.last; ++c) {
            SCOPED_TRACE(testing::Message() << "class " << c);
            EXPECT_EQ(Insp::classSize(c), r.size0 + (c - r.first) * r.step);
            EXPECT_EQ(Insp::maxKept(c), r.cap);
        }
    }
}

TEST_F(TsMemory, FreedBlockIsHandedOutAgain) {
    void* p = CTsMemory::TsMalloc(100);
    ASSERT_EQ(Insp::blockClass(p), 12u);
    CTsMemory::TsFree(p);
    EXPECT_EQ(Insp::threadHeld(12), 1u);
    // Getting the same address back proves reuse. The counter covers only blocks waiting in the
    // list, so it drops to 0 when the block is handed out.
    EXPECT_EQ(CTsMemory::TsMalloc(100), p);
    EXPECT_EQ(Insp::threadHeld(12), 0u);
    CTsMemory::TsFree(p);

    void* q = CTsMemory::Malloc(1500);
    CTsMemory::Free(q);
    EXPECT_EQ(Insp::sharedHeld(18), 1u);
    EXPECT_EQ(CTsMemory::Malloc(1000), q); // same class
    CTsMemory::Free(q);
}

// The list works as a queue. The blocks are freed as b, a, c and come back in that order, whereas
// a stack would return c first.
TEST_F(TsMemory, FreeListsHandOutInFreeingOrder) {
    void* a = CTsMemory::TsMalloc(64);
    void* b = CTsMemory::TsMalloc(64);
    void* c = CTsMemory::TsMalloc(64);
    CTsMemory::TsFree(b);
    CTsMemory::TsFree(a);
    CTsMemory::TsFree(c);
    EXPECT_EQ(CTsMemory::TsMalloc(64), b);
    EXPECT_EQ(CTsMemory::TsMalloc(64), a);
    EXPECT_EQ(CTsMemory::TsMalloc(64), c);
    CTsMemory::TsFree(a);
    CTsMemory::TsFree(b);
    CTsMemory::TsFree(c);
}

TEST_F(TsMemory, ClassAtItsCapReturnsFurtherBlocksToTheHeap) {
    struct CapCase {
        unsigned int n;
        uint32_t cls;
    };
    for (const CapCase& c : {CapCase{8, 0}, CapCase{1500, 18}, CapCase{229376, 44}}) {
        for (bool shared : {true, false}) {
            SCOPED_TRACE(testing::Message() << "class " << c.cls << (shared ? " shared" : " thread"));
            const unsigned int cap = Insp::maxKept(c.cls);
            std::vector<void*> blocks;
            // All blocks must be out at the same time; freeing each one before the next request
            // would recycle a single block and never reach the cap. For class 44 the cap is 64, so
            // 67 blocks are taken, 64 stay in the list and 3 go back to the heap.
            for (unsigned int i = 0; i < cap + 3; ++i)
                blocks.push_back(shared ? CTsMemory::Malloc(c.n) : CTsMemory::TsMalloc(c.n));
            for (void* p : blocks)
                shared ? CTsMemory::Free(p) : CTsMemory::TsFree(p);
            EXPECT_EQ(shared ? Insp::sharedHeld(c.cls) : Insp::threadHeld(c.cls), cap);
        }
    }
}

TEST_F(TsMemory, BlockFromAThreadPoolFreedWithFreeLandsInTheSharedPool) {
    void* p = nullptr;
    onOtherThread([&] {
        // SetUp ran on the test's thread, so this thread needs a pool of its own to get a classed
        // block. Destroying that pool does not touch p, which is in use and not in its list.
        CTsMemory::CreateMemPool();
        p = CTsMemory::TsMalloc(100);
        CTsMemory::DestroyThreadMemPool();
    });
    ASSERT_EQ(Insp::blockClass(p), 12u);
    CTsMemory::Free(p);
    EXPECT_EQ(Insp::sharedHeld(12), 1u);
    EXPECT_EQ(CTsMemory::Malloc(100), p);
    CTsMemory::Free(p);

    // And a shared-pool block freed with TsFree joins the thread's pool.
    void* q = CTsMemory::Malloc(4000);
    CTsMemory::TsFree(q);
    EXPECT_EQ(Insp::threadHeld(19), 1u);
    EXPECT_EQ(Insp::sharedHeld(19), 0u);
}

TEST_F(TsMemory, ThreadWithoutPoolGetsUnclassedBlocksAndTsFreeKeepsThem) {
    QuorixTest::LogCapture log;
    void* p = nullptr;
    onOtherThread([&] {
        EXPECT_FALSE(Insp::hasThreadPool());
        p = CTsMemory::TsMalloc(100);
        // A failed assertion here leaves only the lambda; the test itself goes on after the join.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Insp::blockClass(p), kUnclassed);
        EXPECT_EQ(Insp::blockSize(p), 100u);
        CTsMemory::TsFree(p);
    });
    // The text (nil) is how glibc prints a null pointer, here the missing thread pool.
    EXPECT_EQ(log.count("Darazad::Quorix::CTsMemory::TsFree :TsFree falid! pool:(nil)\n"), 1u);
    std::memset(p, 0x5A, 100); // still ours: the failed TsFree did not free it
    CTsMemory::Free(p);        // unclassed: straight back to the heap
}

TEST_F(TsMemory, BlocksOutliveTheirPools) {
    QuorixTest::LogCapture log;
    void* mine = CTsMemory::TsMalloc(100);
    void* shared = CTsMemory::Malloc(200);

    CTsMemory::DestroyThreadMemPool();
    EXPECT_FALSE(Insp::hasThreadPool());
    CTsMemory::TsFree(mine); // no pool on this thread any more: kept
    EXPECT_TRUE(log.contains("TsFree falid!"));
    // A request of 100 bytes got a class 12 block, so all 104 bytes may be written. The 200 byte
    // block below is class 16 and has 256.
    std::memset(mine, 1, 104);

    CTsMemory::DestroyMemPool();
    EXPECT_FALSE(Insp::hasSharedPool());
    CTsMemory::Free(shared); // shared pool gone: left unfreed
    std::memset(shared, 2, 256);
    void* loose = CTsMemory::Malloc(200); // no pool: an exact, unclassed block
    EXPECT_EQ(Insp::blockClass(loose), kUnclassed);
    EXPECT_EQ(Insp::blockSize(loose), 200u);

    // A new pool takes the surviving blocks back.
    CTsMemory::CreateMemPool();
    // The first block came from a thread pool but goes to the shared one, because Free is used.
    // The loose block would fit class 16 by size, yet it is unclassed and goes to the heap, so
    // class 16 counts only one block.
    CTsMemory::Free(mine);
    CTsMemory::Free(shared);
    CTsMemory::Free(loose);
    EXPECT_EQ(Insp::sharedHeld(12), 1u);
    EXPECT_EQ(Insp::sharedHeld(16), 1u);
}

TEST_F(TsMemory, CreateMemPoolKeepsAnExistingThreadPool) {
    void* p = CTsMemory::TsMalloc(100);
    CTsMemory::TsFree(p);
    // The second call must not replace this thread's pool, or the block waiting in its list would
    // be lost.
    CTsMemory::CreateMemPool();
    EXPECT_EQ(Insp::threadHeld(12), 1u);
    EXPECT_EQ(CTsMemory::TsMalloc(100), p);
    CTsMemory::TsFree(p);
}

TEST_F(TsMemory, InitStaticValLeavesNoPoolBehind) {
    // Leaves one block in the shared list, so that InitStaticVal meets a pool that is not empty.
    CTsMemory::Free(CTsMemory::Malloc(100));
    CTsMemory::DestroyThreadMemPool();
    CTsMemory::InitStaticVal();
    EXPECT_FALSE(Insp::hasSharedPool());
    EXPECT_FALSE(Insp::hasThreadPool());
}

TEST_F(TsMemory, OversizedRequestsFailWithoutWrapping) {
    QuorixTest::LogCapture log;
    // These sizes lie so close to the limit that adding even a small header in 32 bits could wrap
    // to a tiny number: UINT_MAX - 15 plus 16 is 0. A wrapped size would succeed with far too
    // little memory, so the calls must return null.
    for (unsigned int n : {UINT_MAX, UINT_MAX - 1, UINT_MAX - 15}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(CTsMemory::Malloc(n), nullptr);
        EXPECT_EQ(CTsMemory::TsMalloc(n), nullptr);
    }
    // Three sizes, each tried with both functions, give six messages.
    EXPECT_EQ(log.count("Darazad::Quorix::CTsMemory::do_malloc :malloc falid!\n"), 6u);
}

TEST_F(TsMemory, FreeingNullDoesNothing) {
    QuorixTest::LogCapture log;
    CTsMemory::Free(nullptr);
    CTsMemory::TsFree(nullptr);
    // A null pointer has to be recognised before the missing pool is, since TsFree logs an error
    // for a real block on such a thread.
    onOtherThread([] { CTsMemory::TsFree(nullptr); }); // no pool there either
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TsMemory, ThreadEndingWithItsPoolReleasesIt) {
    // Checked by the leak detector: the thread's pool and the block it keeps
    // must not survive the thread.
    onOtherThread([] {
        CTsMemory::CreateMemPool();
        // A request of 5000 bytes is class 20, so the freed block waits in this thread's list.
        // DestroyThreadMemPool is left out on purpose: the end of the thread has to release both.
        CTsMemory::TsFree(CTsMemory::TsMalloc(5000));
        EXPECT_EQ(Insp::threadHeld(20), 1u);
    });
    EXPECT_TRUE(Insp::hasSharedPool());
}

// Several threads create their pools at once and trade blocks: each block is
// filled by its owner and checked by whoever frees it, so a block handed out
// twice or freed into the wrong list shows up as a wrong pattern.
TEST(TsMemoryStress, ThreadsShareBlocksAcrossPools) {
    // Starts without a shared pool, so that the threads below compete to create it.
    CTsMemory::DestroyMemPool();
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    const unsigned int sizes[] = {1, 24, 100, 256, 700, 1500, 3000, 9000, 70000};
    struct Handoff {
        void* p;
        unsigned int n;
        unsigned char fill;
    };
    std::mutex mailbox_mutex;
    std::deque<Handoff> mailbox;
    std::atomic<int> ready{0};
    std::atomic<int> bad{0};

    auto fill = [](void* p, unsigned int n, unsigned char v) { std::memset(p, v, n); };
    // Samples the first, middle and last byte. The size must be at least 1, and for 1 all three
    // are the same byte.
    auto intact = [](const void* p, unsigned int n, unsigned char v) {
        const auto* b = static_cast<const unsigned char*>(p);
        return b[0] == v && b[n / 2] == v && b[n - 1] == v;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread spins until all four have arrived, which makes their CreateMemPool calls
            // overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            CTsMemory::CreateMemPool();
            for (int i = 0; i < kRounds; ++i) {
                // Adding t shifts the sequence, so threads in the same round ask for different
                // sizes.
                unsigned int n = sizes[(i + t) % (sizeof sizes / sizeof sizes[0])];
                // The upper bits name the thread and the lower four the round: thread 3 in round
                // 20 writes 3 * 16 + 4 = 52. The largest value is 63, so it fits a byte.
                auto v = static_cast<unsigned char>(t * 16 + i % 16);
                void* s = CTsMemory::Malloc(n);
                void* m = CTsMemory::TsMalloc(n);
                if (s == nullptr || m == nullptr) {
                    bad.fetch_add(1);
                    return;
                }
                fill(s, n, v);
                fill(m, n, v);
                {
                    // From this push on the block belongs to the mailbox, and another thread may
                    // check and free it. This thread must not touch m again.
                    std::lock_guard<std::mutex> lock(mailbox_mutex);
                    mailbox.push_back({m, n, v});
                }
                if (!intact(s, n, v))
                    bad.fetch_add(1);
                CTsMemory::Free(s);
                Handoff h{nullptr, 0, 0};
                {
                    std::lock_guard<std::mutex> lock(mailbox_mutex);
                    if (!mailbox.empty()) {
                        h = mailbox.front();
                        mailbox.pop_front();
                    }
                }
                // The lock covers only the removal. After that this thread alone owns the block
                // and can check and free it unlocked. Odd rounds return it to the shared pool,
                // even rounds to this thread's own pool, whichever thread allocated it.
                if (h.p != nullptr) {
                    if (!intact(h.p, h.n, h.fill))
                        bad.fetch_add(1);
                    (i % 2) ? CTsMemory::Free(h.p) : CTsMemory::TsFree(h.p);
                }
            }
            // Each thread must release its own pool, since the call acts on the calling thread.
            CTsMemory::DestroyThreadMemPool();
        });
    }
    for (auto& th : threads)
        th.join();
    // All threads have been joined, so the mailbox is read without its mutex.
    for (const Handoff& h : mailbox) {
        if (!intact(h.p, h.n, h.fill))
            bad.fetch_add(1);
        CTsMemory::Free(h.p);
    }
    EXPECT_EQ(bad.load(), 0);
    CTsMemory::DestroyMemPool();
}

} // namespace
