// Code written as the interface is documented: `__int64` in a handler's
// signature, plain numbers where a mode or submit type is documented as an
// unsigned number. Only the public headers, as an application sees them.
#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Quorix/Quorix.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Darazad::Quorix::CMediaStreamReceiver;
using Darazad::Quorix::CNetHandler;
using Darazad::Quorix::CNFileBuf;

class Ticker : public CNetHandler {
public:
    explicit Ticker(QuorixTest::Latch* closed) : m_closed(closed) {}
    void Start(__int64 interval_us) { SetTimer(interval_us); }

    __int64 handle_timeout(long /*timer_id*/) override {
        if (++ticks < 3)
            return 0; // the same interval again
        Close();
        return -1;
    }
    int handle_close(CNetHandler*) override {
        QuorixTest::Latch* closed = m_closed;
        delete this;
        closed->CountDown();
        return 0;
    }

    std::atomic<int> ticks{0};

private:
    QuorixTest::Latch* m_closed;
};

class DocumentedSpellings : public QuorixTest::PoolFixture {};

TEST_F(DocumentedSpellings, Int64TimerCallbackRunsUntilItStops) {
    QuorixTest::Latch closed;
    Ticker* t = new Ticker(&closed);
    t->Start(static_cast<__int64>(2000));
    EXPECT_TRUE(closed.Wait());
    static_assert(sizeof(__int64) == 8 && static_cast<__int64>(-1) < 0, "__int64 is a signed 64-bit integer");
}

class Receiver : public CMediaStreamReceiver {
public:
    explicit Receiver(QuorixTest::Latch* closed) : m_closed(closed) {}
    int handle_close(CNetHandler*) override {
        QuorixTest::Latch* closed = m_closed;
        delete this;
        closed->CountDown();
        return 0;
    }

private:
    QuorixTest::Latch* m_closed;
};

TEST_F(DocumentedSpellings, ReceiveModeTakesNumbersAndConstants) {
    QuorixTest::LogCapture log;
    QuorixTest::Latch closed;
    Receiver* r = new Receiver(&closed);
    EXPECT_EQ(0, r->SetReceiveMode(1));
    EXPECT_EQ(0, r->SetReceiveMode(2u));
    EXPECT_EQ(0, r->SetReceiveMode(CMediaStreamReceiver::MODE_INPUT));
    EXPECT_EQ(-1, r->SetReceiveMode(3));
    EXPECT_TRUE(log.contains("SetReceiveMode failed! Invalid parameter!"));
    r->Close(); // never started: ends at once
    EXPECT_TRUE(closed.Wait());
}

TEST(DocumentedSpellingsFile, SubmitTakesNumbersAndConstants) {
    QuorixTest::LogCapture log;
    CNFileBuf b;
    ASSERT_TRUE(b.TryLock());
    b.Submit(1);
    EXPECT_EQ(Darazad::Quorix::SUBMIT_READ, b.GetSubmitType());
    b.Submit(Darazad::Quorix::SUBMIT_WRITE_FREE, 7);
    EXPECT_EQ(Darazad::Quorix::SUBMIT_WRITE_FREE, b.GetSubmitType());
    EXPECT_EQ(7u, b.SubmitSeq());
    b.Submit(4); // not a submit type: refused, nothing changes
    EXPECT_EQ(Darazad::Quorix::SUBMIT_WRITE_FREE, b.GetSubmitType());
    EXPECT_TRUE(log.contains("invalid submit type 4"));
    b.UnLock();
}

} // namespace
