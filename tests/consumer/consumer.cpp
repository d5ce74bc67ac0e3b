// Uses an installed libquorix.so through its public headers only: starts the
// public pool, lets a handler message itself and close, and stops the pool.
#include <Quorix/Quorix.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

using Darazad::Quorix::CNetHandler;
using Darazad::Quorix::CNetThread;

constexpr unsigned int kPing = 100;

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_closed = false;

class PingHandler : public CNetHandler {
public:
    // Notify is for the handler itself to call, so it is sent from here
    // rather than from outside.
    void Start() { Notify(GetID(), kPing, 0); }

    int handle_message(long /*sender*/, unsigned int type, long /*attach*/) override {
        if (type == kPing)
            Close();
        return 0;
    }

    int handle_close(CNetHandler* /*self*/) override {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_closed = true;
        }
        g_cv.notify_all();
        delete this;
        return 0;
    }
};

} // namespace

int main() {
    if (CNetThread::CreateThreadPool(2, false) < 0) {
        std::fprintf(stderr, "consumer: CreateThreadPool failed\n");
        return 1;
    }
    (new PingHandler)->Start();

    bool closed;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        closed = g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_closed; });
    }
    CNetThread::DestroyThreadPool();
    if (!closed) {
        std::fprintf(stderr, "consumer: the handler was not closed within 10 s\n");
        return 1;
    }
    std::printf("consumer: handler messaged itself and closed\n");
    return 0;
}
