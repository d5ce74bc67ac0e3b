#pragma once

#include "Net/EpollSet.h"
#include "Net/WakeChannel.h"

#include <Darazad/Ostra/Mutex.h>

namespace Darazad {
namespace Quorix {

// Readiness wait of one pool. Only the worker holding the pool's select token
// calls Wait; Wake makes a running or the next Wait return.
class CMultiplexer {
public:
    explicit CMultiplexer(unsigned int slot);
    ~CMultiplexer();
    CMultiplexer(const CMultiplexer&) = delete;
    CMultiplexer& operator=(const CMultiplexer&) = delete;

    int Init();
    void Wait();
    void Wake();

    unsigned int Slot() const { return m_slot; }

private:
    static constexpr uint64_t kWakeTag = ~uint64_t(0);

    void drain_wake();

    Ostra::CMutex m_wake_lock;
    int m_pending_wake = 0;
    Platform::EpollSet m_epoll;
    Platform::WakeChannel m_wake;
    unsigned int m_slot;
};

} // namespace Quorix
} // namespace Darazad
