// Quorix demo: a pool, a ticker that sends messages on a timer, a counter
// that answers them, and the console on standard input (one command per
// line, "help" lists them, "quit" or end of input stops).
#include <Quorix/Quorix.h>

#include <Darazad/Component/Console.h>
#include <Darazad/Ostra/Log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

using namespace Darazad::Quorix;

namespace {

std::mutex g_out;

void say(const char* who, const std::string& what) {
    std::lock_guard<std::mutex> l(g_out);
    std::printf("[%s] %s\n", who, what.c_str());
    std::fflush(stdout);
}

// Waits for handlers to finish their close sequence.
class Closing {
public:
    explicit Closing(int n) : m_left(n) {}
    void done() {
        std::lock_guard<std::mutex> l(m_m);
        if (--m_left == 0)
            m_cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_m);
        m_cv.wait(l, [&] { return m_left == 0; });
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    int m_left;
};

enum : unsigned int { MSG_PING = 100, MSG_PONG = 101 };

// Answers every ping with a pong carrying the running count.
class Counter : public CNetHandler {
public:
    explicit Counter(Closing& c) : m_closing(c) {}
    int handle_message(long sender, unsigned int type, long attach) override {
        if (type == MSG_PING) {
            ++m_count;
            say("counter", "ping " + std::to_string(attach) + " received, answering");
            Notify(sender, MSG_PONG, m_count);
        }
        return 0;
    }
    int handle_close(CNetHandler*) override {
        say("counter", "closed after " + std::to_string(m_count) + " pings");
        Closing& c = m_closing;
        delete this;
        c.done();
        return 0;
    }
    long count() const { return m_count; }

private:
    std::atomic<long> m_count{0};
    Closing& m_closing;
};

// Sends a ping to the counter on every tick of a periodic timer.
class Ticker : public CNetHandler {
public:
    Ticker(long counter, Closing& c) : m_counter(counter), m_closing(c) {
        SetDefaultRcer(counter);
        m_timer = SetTimer(500000); // 0.5 s
    }
    int64_t handle_timeout(long) override {
        long n = ++m_ticks;
        say("ticker", "tick " + std::to_string(n) + ", ping to counter");
        Notify(MSG_PING, n);
        return 0; // keep the period
    }
    int handle_message(long, unsigned int type, long attach) override {
        if (type == MSG_PONG) {
            say("ticker", "pong, counter has seen " + std::to_string(attach));
            m_pongs = attach;
        }
        return 0;
    }
    int handle_close(CNetHandler*) override {
        say("ticker", "closed");
        Closing& c = m_closing;
        delete this;
        c.done();
        return 0;
    }
    void Stop() {
        DestroyTimer(m_timer);
        Close();
    }
    long pongs() const { return m_pongs; }

private:
    long m_counter;
    long m_timer = -1;
    std::atomic<long> m_ticks{0};
    std::atomic<long> m_pongs{0};
    Closing& m_closing;
};

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) { // commands come on standard input, not the command line
        std::fprintf(stderr, "usage: %s (no options; type commands, 'help' lists them)\n", argv[0]);
        return 2;
    }
    if (CNetThread::CreateThreadPool(2, false) != 0) {
        std::fprintf(stderr, "cannot start the thread pool\n");
        return 1;
    }
    Closing closing(2);
    auto* counter = new Counter(closing);
    auto* ticker = new Ticker(counter->GetID(), closing);

    Darazad::Component::IConsole* console = Darazad::Component::getLocalConsole();
    console->registerCmd(
        [&](int, char**) {
            say("stats", "pings answered " + std::to_string(counter->count()) + ", pongs received " +
                             std::to_string(ticker->pongs()));
            return 0;
        },
        "stats", "stats: messages exchanged so far");
    // The pool's daemon registers "qrx" as it starts; wait for it so the
    // first line typed finds it.
    for (int i = 0; i < 1000 && !console->hasCmd("qrx"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    say("demo", "type 'help', 'stats', 'qrx -h' or 'quit'");

    console->runStream(std::cin);
    console->unregisterCmd("stats");

    // Let a few rounds run even when there was no input at all.
    while (ticker->pongs() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ticker->Stop();
    counter->Close();
    closing.wait();
    console->release();
    CNetThread::DestroyThreadPool();
    say("demo", "bye");
    return 0;
}
