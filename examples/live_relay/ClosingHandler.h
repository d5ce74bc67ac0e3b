#pragma once

#include <Quorix/CNetHandler.h>

#include <condition_variable>
#include <mutex>

namespace LiveRelay {

// A handler owned by the relay: closeAndWait() ends its life in the
// reactor and returns once handle_close has run, so no callback can come
// any more. The object itself is deleted by its owner after the thread pool
// is gone (handle_close may still be returning on a worker).
class ClosingHandler : public Darazad::Quorix::CNetHandler {
public:
    void closeAndWait() {
        Close();
        std::unique_lock<std::mutex> l(m_lock);
        m_done.wait(l, [&] { return m_closed; });
    }

    int handle_close(Darazad::Quorix::CNetHandler*) override {
        std::lock_guard<std::mutex> l(m_lock);
        m_closed = true;
        m_done.notify_all();
        return 0;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_closed = false;
};

} // namespace LiveRelay
