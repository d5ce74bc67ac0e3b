#include "Core/CDebugControl.h"
#include "Core/CThreadPool.h"
#include "Core/NetThreadState.h"

#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Quorix/CNetThread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;

namespace {

// Whether the handler is still in the table of pool 0 (its close request has
// not been carried out yet).
bool inTable(int64_t id) {
    CNetHandler* h = NetThreadState::Pool(0)->FindHandler(id);
    if (h)
        h->DecRef(); // the table holds one too: never the last
    return h != nullptr;
}

// Dumps the thread table without pause until destroyed.
class Dumper {
public:
    Dumper()
        : m_thread([this] {
              while (!m_stop.load())
                  CDebugControl::DumpThreadModALL();
          }) {}
    ~Dumper() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

// The thread table is read by dumps on other threads while each reactor
// thread marks the handler it dispatches without a lock. Every handler here
// closes itself in its callback and waits there until the close request has
// run on the other worker, so the dispatch holds the last reference: the
// handler is freed right after its callback, while a thread dumps without
// pause. A dump shows a busy thread's handler, and never reads a freed one
// (the sanitizer builds see it if it did).
TEST(CDebugControl, DumpShowsHandlersInDispatchAndNeverOneReleased) {
    LogCapture log;
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    {
        const Dumper dumper;
        constexpr int kHandlers = 2000;
        for (int i = 0; i < kHandlers; ++i) {
            QuorixTest::Latch closed;
            auto* h = new QuorixTest::TestHandler(0, &closed);
            // The first waits until a dump has shown it busy.
            std::atomic<bool> shown{i != 0};
            h->onMessage = [&, h](long, unsigned int, long) {
                if (!shown.load())
                    shown = log.waitFor("module[QuorixTest::TestHandler]");
                const int64_t id = h->GetID();
                h->Close();
                // Without sleeping, so the handler is freed within
                // microseconds of the close, as often as possible.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (inTable(id) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                EXPECT_FALSE(inTable(id)) << "close request not carried out";
                return 0;
            };
            h->Notify(h->GetID(), 1, 0);
            ASSERT_TRUE(closed.Wait()) << "handler " << i << " not released";
            ASSERT_TRUE(shown.load()) << "no dump showed the handler in its callback";
        }
    }
    EXPECT_GE(log.count("name[Quorix0], module[NULL]"), 1u);
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}
