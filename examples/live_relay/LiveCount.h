#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace LiveRelay {

// Counts objects that end on their own (media stream senders delete
// themselves once closed): each holds a ticket, and the ticket's last copy
// going away counts the object gone. Handed out as shared_ptr so that a
// ticket outliving the waiter stays harmless.
class LiveCount : public std::enable_shared_from_this<LiveCount> {
public:
    std::shared_ptr<void> ticket() {
        {
            std::lock_guard<std::mutex> l(m_lock);
            ++m_live;
        }
        std::shared_ptr<LiveCount> self = shared_from_this();
        return std::shared_ptr<void>(nullptr, [self](void*) { self->gone(); });
    }

    // True when none is left within `limit`.
    bool waitNone(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_done.wait_for(l, limit, [&] { return m_live == 0; });
    }

private:
    void gone() {
        std::lock_guard<std::mutex> l(m_lock);
        --m_live;
        m_done.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_done;
    long m_live = 0;
};

} // namespace LiveRelay
