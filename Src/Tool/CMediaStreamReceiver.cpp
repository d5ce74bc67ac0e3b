// Lock order: a receiver's own lock, then (only while StartReceive attaches
// the receiver) the locks of Tool/ReceiverThreads.h.
#include <Quorix/CMediaStreamReceiver.h>

#include "Tool/ReceiverState.h"
#include "Tool/ReceiverThreads.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

// Bounds the catch-up loop in paced_turn, so one receiver far behind gives the turn back after
// eight items.
constexpr int kMaxPacedCalls = 8; // overdue items fetched in one tick
constexpr float kMinRate = 0.0001f;

} // namespace

CMediaStreamReceiver::CMediaStreamReceiver() : m_receiver(new SReceiverState) {}

CMediaStreamReceiver::CMediaStreamReceiver(int pool) : CNetHandler(pool), m_receiver(new SReceiverState) {}

CMediaStreamReceiver::~CMediaStreamReceiver() { delete m_receiver; }

// do_receive takes the -1 from these defaults as a failure, so a mode whose handler is left as it
// stands here fails on its first turn.
int CMediaStreamReceiver::handle_stream_input() { return -1; }
int64_t CMediaStreamReceiver::handle_passive_input() { return -1; }
int CMediaStreamReceiver::handle_stream_write() { return -1; }

int CMediaStreamReceiver::SetReceiveMode(receiver_mode mode) { return SetReceiveMode(static_cast<uint32_t>(mode)); }

// Accepts 0 to 2. do_receive reads the mode on each turn, while StartReceive passes it to Attach
// on the first start only.
int CMediaStreamReceiver::SetReceiveMode(uint32_t mode) {
    if (mode >= 3) {
        OSTRA_LOG(LOG_WARN, "%s : SetReceiveMode failed! Invalid parameter!\n",
                  "Darazad::Quorix::CMediaStreamReceiver::SetReceiveMode");
        return -1;
    }
    m_receiver->mode.store(mode);
    return 0;
}

int CMediaStreamReceiver::StartReceive(int64_t fast_start_ts, float rate) {
    static const char* const kFunc = "Darazad::Quorix::CMediaStreamReceiver::StartReceive";
    // Written as a negated >= so that a NaN rate is refused too. A negative rate passes if its
    // size is large enough.
    if (fast_start_ts < 0 || !(std::fabs(rate) >= kMinRate)) {
        OSTRA_LOG(LOG_WARN, "%s : StartReceive failed! Invalid parameter, fast_start_ts:%I64d, rate:%f\n", kFunc,
                  fast_start_ts, static_cast<double>(rate));
        return -1;
    }
    SReceiverState& s = *m_receiver;
    Ostra::CGuard g(s.lock);
    s.rate = rate;
    // The head start applies at normal speed only; any other rate begins with none.
    s.fast_start = rate == 1.0f ? fast_start_ts : 0;
    // -1 makes paced_turn take the next delivered item as the new zero point of media time and
    // wall clock.
    s.first_ts = -1;
    switch (s.state.load()) {
    // A stopped receiver was attached by an earlier start, so changing the state is enough and
    // Attach is not called twice.
    case kReceiverStopped:
        s.state.store(kReceiverRunning, std::memory_order_release);
        return 0;
    case kReceiverCreated:
        // On failure the state stays kReceiverCreated, so a later StartReceive can try again.
        if (ReceiverThreads::Attach(this, s.mode.load()) != 0) {
            int err = errno;
            OSTRA_LOG(LOG_ERROR, "this:%p %s : Thread start failed. error:%d, %s\n", static_cast<void*>(this), kFunc,
                      err, strerror(err));
            return -1;
        }
        s.state.store(kReceiverRunning, std::memory_order_release);
        return 0;
    default:
        OSTRA_LOG(LOG_WARN, "this:%p %s : this receiver already started!\n", static_cast<void*>(this), kFunc);
        return -1;
    }
}

int CMediaStreamReceiver::StopReceive() {
    SReceiverState& s = *m_receiver;
    {
        Ostra::CGuard g(s.lock);
        if (s.state.load() == kReceiverRunning) {
            s.state.store(kReceiverStopped, std::memory_order_release);
            return 0;
        }
    }
    OSTRA_LOG(LOG_WARN, "this:%p %s : Can't stop a receiver not in running state!\n", static_cast<void*>(this),
              "Darazad::Quorix::CMediaStreamReceiver::StopReceive");
    return -1;
}

// Ids must be negative: 0 in exception_receiver means that nobody is to be told.
void CMediaStreamReceiver::WaitException(long receiver) {
    if (receiver >= 0) {
        OSTRA_LOG(LOG_ERROR, "CMediaStreamReceiver::WaitException, invalid receiver id: %ld\n", receiver);
        return;
    }
    m_receiver->exception_receiver.store(receiver);
}

int CMediaStreamReceiver::SetFrameRate(unsigned int) {
    OSTRA_LOG(LOG_WARN, "this:%p this interface SetFrameRate is discarded!!%s\n", static_cast<void*>(this),
              "Darazad::Quorix::CMediaStreamReceiver::SetFrameRate");
    return -1;
}

void CMediaStreamReceiver::Close() {
    SReceiverState& s = *m_receiver;
    uint32_t was;
    {
        Ostra::CGuard g(s.lock);
        // The earlier state decides who finishes the removal, so it is read under the lock before
        // being overwritten. A second Close returns early and cannot finish it twice.
        was = s.state.load();
        if (was == kReceiverRemoved || was == kReceiverClosing)
            return;
        s.state.store(kReceiverClosing, std::memory_order_release);
    }
    s.state.store(kReceiverRemoved, std::memory_order_release);
    // A started receiver is on a thread's list: the thread removes it.
    if (was == kReceiverCreated)
        finish_removed();
}

int64_t CMediaStreamReceiver::do_receive(uint64_t period) {
    int64_t result;
    switch (m_receiver->mode.load(std::memory_order_relaxed)) {
    case MODE_INPUT:
        result = handle_stream_input();
        break;
    case MODE_WRITE:
        result = handle_stream_write();
        break;
    default:
        result = paced_turn(period);
        break;
    }
    if (result < 0) {
        // Saved first, because logging may change errno.
        int err = errno;
        // The id is loaded, not cleared, so each failing turn notifies again and finish_removed
        // can still use it.
        if (long receiver = m_receiver->exception_receiver.load()) {
            OSTRA_LOG(LOG_WARN, "this:%p MediaStreamReceiver do_receive socket exception, error:%d, %s\n",
                      static_cast<void*>(this), err, strerror(err));
            Notify(receiver, MSG_FAILURE, 0);
        }
    }
    return result;
}

// The item handle_passive_input delivered is followed by the next one when
// the scaled wall clock has come within one period of the delivered item's
// scaled media time; overdue items follow at once, a few per tick.
int64_t CMediaStreamReceiver::paced_turn(uint64_t period) {
    SReceiverState& s = *m_receiver;
    const int64_t p = static_cast<int64_t>(period);
    {
        Ostra::CGuard g(s.lock);
        // Ticks left until the next fetch. After a full catch-up round it is zero or less, so the
        // next tick carries on fetching.
        if (--s.countdown > 0)
            return 0;
    }
    for (int calls = 0; calls < kMaxPacedCalls; ++calls) {
        // Called with the lock released, so a slow handler does not hold up StartReceive,
        // StopReceive or Close.
        int64_t result = handle_passive_input();
        if (result < 1 || s.state.load(std::memory_order_acquire) != kReceiverRunning)
            return result;
        Ostra::CGuard g(s.lock);
        // Media time becomes wall time: at rate 2, timestamp 80000 gives 40000. With a negative
        // rate, falling timestamps give rising values.
        int64_t t = static_cast<int64_t>(static_cast<double>(result) / static_cast<double>(s.rate));
        uint64_t now = Ostra::CTime::getCurrentMicroSecond();
        if (s.first_ts == -1) {
            s.first_ts = t;
            s.start_time = now;
        }
        // fast_start is added to the elapsed time, so items within that span count as overdue and
        // go out without waiting.
        s.due_time = static_cast<int64_t>(now - s.start_time) + s.fast_start;
        // With p 10000, first_ts 0, t 40000 and due_time 5000 this is 45000 / 10000 = 4, so the
        // fourth tick from now fetches. With due_time 41000 it is 0 and the loop fetches again at
        // once.
        int64_t countdown = (p - s.due_time - s.first_ts + t) / p;
        // Clamped before narrowing, since a huge wait could otherwise wrap to a negative count and
        // fetch immediately.
        s.countdown = static_cast<int32_t>(countdown > INT32_MAX ? INT32_MAX : countdown < INT32_MIN ? INT32_MIN : countdown);
        if (s.countdown > 0)
            return 0;
    }
    return 0;
}

void CMediaStreamReceiver::finish_removed() {
    if (long receiver = m_receiver->exception_receiver.load())
        Notify(receiver, MSG_RECEIVER_REMOVED, 0);
    // Qualified to reach the base class: this class's own Close would return early in the removed
    // state.
    CNetHandler::Close();
}

} // namespace Quorix
} // namespace Darazad
