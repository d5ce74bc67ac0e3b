// Guide step 9: the paced receiver. Items with media times 40 ms apart
// come out at the pace of the wall clock, scaled by a rate.
//
//   paced [RATE]   25 items at RATE (default 1) times their own pace
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

constexpr int kItems = 25;
constexpr int64_t kStepUs = 40 * 1000; // media time between items

Guide::LiveSet g_live;

// [paced-player]
// handle_passive_input() returns the media time of the item it will hand
// out next; the receiver calls it again when the clock has reached that
// time, and the item goes out then. A result of 0 means "nothing yet: ask
// again on the next tick". It runs on a "stream_receiver_thread".
class Player : public CMediaStreamReceiver {
public:
    explicit Player(std::vector<int64_t>& out_at) : m_out_at(out_at) { g_live.Add(GetID()); }
    int64_t handle_passive_input() override {
        if (m_next > 0 && m_out_at.size() < static_cast<size_t>(m_next))
            m_out_at.push_back(now_us()); // item m_next - 1 is due: send it here
        if (m_next == kItems) {
            m_done = true;
            return 0;
        }
        return ++m_next * kStepUs; // 40 ms, 80 ms, ...: the next item's time
    }
    bool Done() const { return m_done; }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    ~Player() override { g_live.Remove(GetID()); }
    static int64_t now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::vector<int64_t>& m_out_at;
    int m_next = 0;
    std::atomic<bool> m_done{false};
};
// [paced-player]

} // namespace

int main(int argc, char** argv) {
    const float rate = argc > 1 ? static_cast<float>(std::atof(argv[1])) : 1.0f;
    if (rate < 0.1f || rate > 10.0f) {
        std::fprintf(stderr, "usage: paced [RATE 0.1 to 10]\n");
        return 2;
    }
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    std::vector<int64_t> out_at; // written by the player only until Done()
    out_at.reserve(kItems);
    // [paced-main]
    auto* player = new Player(out_at);
    player->SetReceiveMode(CMediaStreamReceiver::MODE_PASSIVE);
    const bool started = player->StartReceive(0, rate) == 0; // no head start
    for (int waited = 0; started && !player->Done() && waited < 30000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    player->Close(); // it leaves its thread at the next tick, then handle_close()
    // [paced-main]
    g_live.WaitForEmpty(std::chrono::seconds(10));
    CNetThread::DestroyThreadPool();

    if (!started || out_at.size() != kItems)
        return 1;
    const double took_ms = (out_at.back() - out_at.front()) / 1000.0;
    const double expected_ms = (kItems - 1) * kStepUs / 1000.0 / rate;
    std::printf("paced: %d items in %.0f ms at rate %.2f (their media times span %.0f ms)\n", kItems, took_ms, rate,
                expected_ms);
    // The first and the last item may each come up to a tick (20 ms) early;
    // late only when the machine is loaded.
    return took_ms >= expected_ms - 45 ? 0 : 1;
}
