#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockStream;

/// A link of limited bandwidth in front of a real TCP stream, to try how an
/// application's flow behaves on a slow link.
///
/// It forwards Send() and WriteV() to the stream given to SetRealSocket()
/// and lets at most the configured budget of bytes through per window of
/// one second (a window restarts at the first call more than 1000 ms after
/// it began). Without a real stream it only counts bytes. The stream senders
/// recognise it by its kind (SOCK_KIND_SIMULATOR) and call its Send() and
/// WriteV().
///
/// It owns no descriptor: it reports the real stream's one (GetHandle()),
/// but neither Close() nor the destructor closes it; the real stream is
/// closed by its own owner and must outlive the simulator. The budget starts
/// at 0, so nothing passes before SetBandWidth(). No locks: one thread at a
/// time.
class QUORIX_EXPORT CSimulatorStream : public CSock {
public:
    /// No real stream, budget 0.
    CSimulatorStream();
    /// Leaves the real stream open.
    ~CSimulatorStream() override;
    CSimulatorStream(const CSimulatorStream&) = delete;
    CSimulatorStream& operator=(const CSimulatorStream&) = delete;

    /// Sets the budget to mbps * 2^20 / 8 bytes per one-second window.
    /// @param mbps megabits (of 2^20 bits) per second.
    /// @return 0.
    int SetBandWidth(unsigned int mbps);
    /// The stream to forward to; its descriptor becomes this object's.
    /// @param stream the real stream, or null to only count.
    void SetRealSocket(CSockStream* stream);
    /// Sends up to the budget left in this window.
    /// @param buf bytes. @param len how many.
    /// @return bytes let through (at most INT_MAX), 0 when the budget is
    ///         used up, or what the real stream's Send() returned.
    int Send(const char* buf, unsigned int len);
    /// Sends the buffers in order, each through the real stream's Send(), up
    /// to the budget; stops at the first buffer passed only in part. Empty
    /// buffers are passed over.
    /// @param vec buffers. @param count how many.
    /// @return bytes let through, 0, or the real stream's negative result
    ///         when nothing passed (logged); -1 for a null @p vec.
    int WriteV(const iovec* vec, int count);

private:
    struct SRecord;
    // One step through the budget: restarts the window when due and
    // returns how many of `len` bytes may pass now.
    unsigned int allowance(size_t len);
    SRecord* m_sim;
};

} // namespace Quorix
} // namespace Darazad
