#pragma once

#include "support/Latch.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace QuorixTest {

// Starts the library with a public pool of exactly `workers` workers (and
// the file threads when asked) for each test and tears it down afterwards.
class PoolFixture : public ::testing::Test {
protected:
    explicit PoolFixture(unsigned int workers = 2, bool file_threads = false)
        : m_workers(workers), m_file_threads(file_threads) {}
    void SetUp() override {
        ASSERT_EQ(0, Darazad::Quorix::CNetThread::CreateThreadPool(0x80000000u | m_workers, m_file_threads));
    }
    void TearDown() override { EXPECT_EQ(0, Darazad::Quorix::CNetThread::DestroyThreadPool()); }

private:
    unsigned int m_workers;
    bool m_file_threads;
};

// A handler that deletes itself when released and tells a latch, with hooks
// for the callbacks a test cares about.
class TestHandler : public Darazad::Quorix::CNetHandler {
public:
    explicit TestHandler(int pool = 0, Latch* closed = nullptr) : CNetHandler(pool), m_closed(closed) {}

    std::function<int(long sender, unsigned int type, long attach)> onMessage;
    std::function<int64_t(long timer_id)> onTimeout;
    std::atomic<int> closeCalls{0};

    int handle_message(long sender, unsigned int type, long attach) override {
        return onMessage ? onMessage(sender, type, attach) : 0;
    }
    int64_t handle_timeout(long timer_id) override { return onTimeout ? onTimeout(timer_id) : -1; }
    int handle_close(Darazad::Quorix::CNetHandler*) override {
        Latch* l = m_closed;
        delete this;
        if (l)
            l->CountDown();
        return 0;
    }

    // Exposes the protected operations to tests.
    using CNetHandler::DestroyTimer;
    using CNetHandler::Notify;
    using CNetHandler::NotifyIO;
    using CNetHandler::NotifySerial;
    using CNetHandler::SetTimer;

private:
    Latch* m_closed;
};

} // namespace QuorixTest
