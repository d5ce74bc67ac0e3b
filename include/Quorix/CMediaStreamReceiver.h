#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

struct SReceiverState;

/// Base of handlers that pull or push media on a steady clock rather than on
/// socket events.
///
/// The application derives from it, overrides the callback of its mode and
/// calls StartReceive(); the library then calls that callback from the
/// "stream_receiver_thread" threads. There are two groups of them, one
/// thread per processor the process may run on, each thread pinned to its
/// own processor: modes 0 and 1 tick every 20 ms (the receive budget of
/// CNetThread::SetRcvPriority(), read when a thread starts), mode 2 every
/// 40 ms. A receiver joins the thread of its group with the fewest
/// receivers; the receivers of one thread are called one after another, so
/// a slow callback delays its neighbours. Threads start with their first
/// receiver, end when their last one has left, and use the settings of
/// CNetThread::SetRecvThreadPriority().
///
/// Paced playback (mode 1): handle_passive_input() delivers the next item
/// and returns its media time in microseconds; the receiver calls it again
/// when the wall clock, scaled by the rate and advanced by the head start,
/// has reached that time (at most one tick early, up to 8 overdue items per
/// tick).
///
/// The WaitException() receiver gets, with the receiver's identifier as
/// sender, MSG_FAILURE (2) for each turn whose callback returned a negative
/// value (the receiver keeps running), and MSG_RECEIVER_REMOVED (5) once the
/// receiver has left its thread after Close(); the receiver's handler is
/// then closed, and its handle_close() ends it.
///
/// States: 1 created, 2 receiving, 3 stopped (skipped, still listed),
/// 4 closing, 0 removed by its thread on its next tick. The calls may come
/// from any thread.
class QUORIX_EXPORT CMediaStreamReceiver : public CNetHandler {
public:
    /// Which callback runs, and on which clock.
    enum receiver_mode : uint32_t {
        MODE_INPUT = 0,   ///< handle_stream_input() every 20 ms tick
        MODE_PASSIVE = 1, ///< handle_passive_input() when due (paced playback)
        MODE_WRITE = 2,   ///< handle_stream_write() every 40 ms tick
    };

    /// Joins the public pool.
    CMediaStreamReceiver();
    /// Joins a pool. @param pool 0 public, 1 to 63 private.
    explicit CMediaStreamReceiver(int pool);
    ~CMediaStreamReceiver() override;

    /// Mode 0: one turn of input.
    /// @return 0 or more; negative is a failure (MSG_FAILURE). The base returns -1.
    virtual int handle_stream_input();
    /// Mode 1: delivers the next item.
    /// @return its media time in microseconds; negative is a failure. The base returns -1.
    virtual int64_t handle_passive_input();
    /// Mode 2: one turn of output.
    /// @return 0 or more; negative is a failure. The base returns -1.
    virtual int handle_stream_write();
    /// Ends the receiver: at once when it was never started, otherwise on
    /// its thread's next tick.
    void Close() override;
    /// Picks the callback and thread group; set it before StartReceive().
    /// @param mode a receiver_mode constant or its number (0, 1 or 2).
    /// @return 0, or -1 (logged) for a mode above 2.
    int SetReceiveMode(uint32_t mode);
    /// As SetReceiveMode(uint32_t), for programs built against 0.9.0.
    /// @param mode a receiver_mode. @return 0, or -1 for a mode above 2.
    int SetReceiveMode(receiver_mode mode);
    /// Starts (state 1) or resumes (state 3) the receiver; a resumed paced
    /// receiver restarts its clock at the next item.
    /// @param fast_start_ts head start in microseconds (0 or more), used
    ///        only at a rate of exactly 1.0.
    /// @param rate playback rate of mode 1; |rate| at least 0.0001.
    /// @return 0, or -1 when refused or when no thread could start.
    int StartReceive(int64_t fast_start_ts, float rate);
    /// Pauses a receiving receiver (state 2 to 3).
    /// @return 0, or -1 in another state.
    int StopReceive();
    /// Names the receiver of MSG_FAILURE and MSG_RECEIVER_REMOVED.
    /// @param receiver a handler identifier (negative).
    void WaitException(long receiver);
    /// Kept for callers of older versions; does nothing.
    /// @param rate ignored. @return -1.
    int SetFrameRate(unsigned int rate);

private:
    friend class ReceiverThreads;

    // One turn on the receiver's thread; `period` in us. The callback's
    // result.
    int64_t do_receive(uint64_t period);
    int64_t paced_turn(uint64_t period);
    // Called once the receiver has left its thread's list (or was never on
    // one): message 5, handler closed.
    void finish_removed();

    SReceiverState* m_receiver;
};

} // namespace Quorix
} // namespace Darazad
