#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockStream;

// A link of limited bandwidth in front of a real TCP stream, for trying how
// an application's flow behaves on a slow link. It forwards Send and WriteV
// to the stream given to SetRealSocket and lets at most the configured
// budget of bytes through per window of one second (a window restarts at
// the first call more than 1000 ms after it began). Without a real stream
// it only counts bytes. The stream senders recognise it by its kind
// (SOCK_KIND_SIMULATOR) and call its Send and WriteV.
//
// It owns no descriptor: it reports the real stream's one (GetHandle), but
// neither Close nor the destructor closes it; the real stream is closed by
// its own owner and must outlive the simulator. The budget starts at 0, so
// nothing passes before SetBandWidth. No locks: one thread at a time.
class QUORIX_EXPORT CSimulatorStream : public CSock {
public:
    CSimulatorStream();
    ~CSimulatorStream() override;
    CSimulatorStream(const CSimulatorStream&) = delete;
    CSimulatorStream& operator=(const CSimulatorStream&) = delete;

    // Budget = mbps * 2^20 / 8 bytes per window (megabits of 2^20 bits per
    // second), exact for every mbps. Returns 0.
    int SetBandWidth(unsigned int mbps);
    // Forwards to `stream` (null: only counts) and reports its descriptor.
    void SetRealSocket(CSockStream* stream);

    // Bytes let through (at most INT_MAX), 0 when the budget is used up, or
    // what the real stream's Send returned.
    int Send(const char* buf, unsigned int len);
    // The buffers in order, each through the real stream's Send, up to the
    // budget; ends at the first buffer passed only in part. Bytes let
    // through, 0, or the real stream's negative result when nothing passed
    // (logged). Empty buffers are passed over. -1 for a null vec.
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
