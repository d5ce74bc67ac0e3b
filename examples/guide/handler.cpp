// Guide step 2: handlers, their messages and timers.
//
// A Ticker counts five ticks of its timer and sends the count to a
// Listener, which answers; both then close, and main() waits for them.
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <cstdio>

using namespace Darazad::Quorix;

namespace {

// Application message types stay clear of the library's own (MessageType).
constexpr unsigned int kTicks = 1000;
constexpr unsigned int kThanks = 1001;

Guide::LiveSet g_live;

// [handler-listener]
// A handler is reached by its identifier, never by a pointer: messages are
// queued to its pool and delivered to handle_message() on a worker.
class Listener : public CNetHandler {
public:
    Listener() { g_live.Add(GetID()); }
    int handle_message(long sender, unsigned int type, long attach) override {
        if (type == kTicks) {
            std::printf("listener: %ld ticks from handler %ld\n", attach, sender);
            Notify(sender, kThanks, 0);
            Close(); // messages queued before this still arrive; later ones are dropped
        }
        return 0;
    }
    // Runs once, when the last reference is gone: the place to free it.
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    ~Listener() override { g_live.Remove(GetID()); }
};
// [handler-listener]

// [handler-ticker]
// SetTimer() takes microseconds; the result of handle_timeout() decides
// what comes next: 0 keeps the interval, > 0 sets a new one, < 0 ends it.
class Ticker : public CNetHandler {
public:
    explicit Ticker(long listener) : m_listener(listener) { g_live.Add(GetID()); }
    bool Start() { return SetTimer(100 * 1000) != -1; } // every 100 ms
    int64_t handle_timeout(long) override {
        if (++m_ticks < 5)
            return 0;
        Notify(m_listener, kTicks, m_ticks);
        return -1; // the timer ends
    }
    int handle_message(long, unsigned int type, long) override {
        if (type == kThanks)
            Close();
        return 0;
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    ~Ticker() override { g_live.Remove(GetID()); }
    const long m_listener;
    long m_ticks = 0; // the timer's callbacks never overlap
};
// [handler-ticker]

} // namespace

int main() {
    // [handler-main]
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    auto* listener = new Listener;
    auto* ticker = new Ticker(listener->GetID());
    const bool started = ticker->Start();
    if (!started) {
        ticker->Close();
        listener->Close();
    }
    // Handlers are never deleted from outside: wait until both have closed.
    const bool done = g_live.WaitForEmpty(std::chrono::seconds(10));
    CNetThread::DestroyThreadPool();
    // [handler-main]
    std::printf("handler: %s\n", done && started ? "both handlers closed" : "FAILED");
    return done && started ? 0 : 1;
}
