/*
 * Limits the rate at which data reaches a real stream by granting a byte budget per time window.
 * Send and WriteV ask allowance how much may go now, pass that much on and charge what was
 * accepted to the window. The descriptor is only viewed, so the real stream keeps ownership of it.
 */
#include <Quorix/CSimulatorStream.h>

#include <Quorix/CSockStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

#include <climits>
#include <cstdint>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

namespace {

constexpr uint64_t kWindowMs = 1000;

uint64_t nowMs() { return Ostra::CTime::getCurrentMilliSecond(); }

} // namespace

struct CSimulatorStream::SRecord {
    // 64 bits: budgets of 4096 Mbit/s and more do not fit 32.
    uint64_t bandwidth = 0;
    // Bytes charged to the window that began at window_start. With the initial bandwidth of 0,
    // nothing is granted until SetBandWidth is called.
    uint64_t sent = 0;
    uint64_t window_start = nowMs();
    CSockStream* real = nullptr;
};

// Not in the status registry: the descriptor it reports is the real
// stream's.
CSimulatorStream::CSimulatorStream() : CSock(-1, SOCK_KIND_SIMULATOR), m_sim(new SRecord) {}

CSimulatorStream::~CSimulatorStream() {
    Detach(); // the descriptor belongs to the real stream
    delete m_sim;
}

int CSimulatorStream::SetBandWidth(unsigned int mbps) {
    // The budget is in bytes per window: 8 gives 8 * 131072 = 1048576.
    m_sim->bandwidth = static_cast<uint64_t>(mbps) << 17; // * 2^20 bits / 8
    return 0;
}

void CSimulatorStream::SetRealSocket(CSockStream* stream) {
    m_sim->real = stream;
    view_descriptor(stream != nullptr ? stream->GetHandle() : -1);
}

int CSimulatorStream::Send(const char* buf, unsigned int len) {
    int n = static_cast<int>(allowance(len));
    if (n == 0)
        return 0;
    // Without a real stream the granted amount itself is returned and charged as if it had been
    // sent.
    if (m_sim->real != nullptr)
        n = m_sim->real->Send(buf, static_cast<unsigned int>(n));
    if (n >= 1)
        m_sim->sent += static_cast<uint64_t>(n);
    return n;
}

int CSimulatorStream::WriteV(const iovec* vec, int count) {
    if (vec == nullptr)
        return -1;
    int total = 0;
    int n = 0;
    int i = 0;
    for (; i < count; ++i) {
        const size_t len = vec[i].iov_len;
        if (len == 0)
            continue;
        // The result is an int: a call ends once INT_MAX bytes have passed.
        const size_t room = static_cast<size_t>(INT_MAX - total);
        n = static_cast<int>(allowance(len < room ? len : room));
        if (n == 0)
            break;
        if (m_sim->real != nullptr)
            n = m_sim->real->Send(static_cast<const char*>(vec[i].iov_base), static_cast<unsigned int>(n));
        if (n < 1)
            break;
        m_sim->sent += static_cast<uint64_t>(n);
        total += n;
        // A partly sent element ends the call; going on to the next one would leave a gap in the
        // byte stream.
        if (static_cast<size_t>(n) < len)
            return total;
    }
    if (n < 0)
        OSTRA_LOG(LOG_WARN, "this:%p %s : Send failed! vector[%d].iov_base:%p, len:%lu, fd:%d\n",
                  static_cast<void*>(this), "Darazad::Quorix::CSimulatorStream::WriteV", i, vec[i].iov_base,
                  static_cast<unsigned long>(vec[i].iov_len), m_sockfd);
    // Bytes already passed on outweigh a later error: 100 sent and then -1 returns 100.
    return total >= 1 ? total : n;
}

unsigned int CSimulatorStream::allowance(size_t len) {
    SRecord& r = *m_sim;
    const uint64_t now = nowMs();
    // Unused budget is not carried over into the new window.
    if (now - r.window_start > kWindowMs) {
        r.window_start = now;
        r.sent = 0;
    }
    // Also keeps the subtraction below from wrapping when SetBandWidth has lowered the budget
    // under what was already sent. With a budget of 131072 and 131000 sent, 72 bytes are left.
    if (r.sent >= r.bandwidth)
        return 0;
    const uint64_t left = r.bandwidth - r.sent;
    uint64_t n = len < left ? len : left;
    if (n > INT_MAX)
        n = INT_MAX;
    return static_cast<unsigned int>(n);
}

} // namespace Quorix
} // namespace Darazad
