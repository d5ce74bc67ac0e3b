/*
 * Drives the periodic sending of all registered buffers from one timer. Add starts a tick if none
 * is running, and Remove only takes a buffer off the list; a tick that finds the list empty
 * detaches itself and closes. The list, the handler pointer and the timer id are guarded by one
 * lock, which is held while the buffers send.
 */
#include "Tool/CSenderHandler.h"

#include <Quorix/CMediaBuffer.h>

#include <Darazad/Ostra/Mutex.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace Darazad {
namespace Quorix {

namespace {

constexpr uint64_t kMaxPeriodMs = 86400000;

struct TickList {
    Ostra::CMutex lock;
    std::vector<CMediaBuffer*> m_sender_list; // buffers with auto-send on, in order of registration
    CSenderHandler* handler = nullptr;        // the running tick, if any
    std::atomic<int> objects{0};              // tick handlers not yet deleted
};

TickList& ticks() {
    static TickList list;
    return list;
}

} // namespace

void CSenderHandler::Add(CMediaBuffer* buffer, uint64_t period_ms) {
    TickList& t = ticks();
    Ostra::CGuard g(t.lock);
    // While a tick runs, a later buffer's period is ignored: after an Add with 20, an Add with 50
    // is still served every 20 ms.
    if (!t.handler) {
        t.handler = new CSenderHandler(period_ms);
        // Timer periods end at 24 hours; bounding first keeps the product
        // from wrapping.
        const uint64_t ms = std::min<uint64_t>(period_ms, kMaxPeriodMs);
        t.handler->m_timer = t.handler->SetTimer(static_cast<int64_t>(ms * 1000));
    }
    t.m_sender_list.push_back(buffer);
}

// Ticks send under the same lock, so once this returns no tick calls do_send on the buffer unless
// it is added again.
void CSenderHandler::Remove(CMediaBuffer* buffer) {
    TickList& t = ticks();
    Ostra::CGuard g(t.lock);
    t.m_sender_list.erase(std::remove(t.m_sender_list.begin(), t.m_sender_list.end(), buffer), t.m_sender_list.end());
}

bool CSenderHandler::Exists() { return ticks().objects.load() > 0; }

uint64_t CSenderHandler::Period() {
    TickList& t = ticks();
    Ostra::CGuard g(t.lock);
    return t.handler ? t.handler->m_period : 0;
}

CSenderHandler::CSenderHandler(uint64_t period_ms) : m_timer(0), m_period(period_ms) { ticks().objects.fetch_add(1); }

CSenderHandler::~CSenderHandler() { ticks().objects.fetch_sub(1); }

int64_t CSenderHandler::handle_timeout(long timer_id) {
    TickList& t = ticks();
    t.lock.enter();
    // Compared under the lock, since Add may still be storing m_timer when the first tick arrives.
    if (timer_id != m_timer) {
        t.lock.leave();
        return -1;
    }
    for (CMediaBuffer* b : t.m_sender_list)
        b->do_send();
    if (!t.m_sender_list.empty()) {
        t.lock.leave();
        return 0;
    }
    // Detached before the lock is released, so that a later Add starts a new tick instead of
    // joining one that is closing.
    if (t.handler == this)
        t.handler = nullptr;
    t.lock.leave();
    Close();
    return -1;
}

int CSenderHandler::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

} // namespace Quorix
} // namespace Darazad
