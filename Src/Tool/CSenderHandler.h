#pragma once

#include <Quorix/CNetHandler.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CMediaBuffer;

// The periodic send tick shared by every media buffer with auto-send on. At
// most one exists; the first buffer registered while none exists creates it
// with its period, and it closes itself on the first tick that finds no
// buffer registered. The list lock is taken before any buffer's lock.
class CSenderHandler : public CNetHandler {
public:
    static void Add(CMediaBuffer* buffer, uint64_t period_ms);
    static void Remove(CMediaBuffer* buffer);
    // Whether a tick handler object still exists (also while it closes),
    // and the period of the running one (0 when none runs).
    static bool Exists();
    static uint64_t Period();

    int64_t handle_timeout(long timer_id) override;
    int handle_close(CNetHandler* self) override;

private:
    explicit CSenderHandler(uint64_t period_ms);
    ~CSenderHandler() override;

    long m_timer;
    uint64_t m_period; // ms
};

} // namespace Quorix
} // namespace Darazad
