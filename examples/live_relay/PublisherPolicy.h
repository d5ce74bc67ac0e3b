#pragma once

#include <chrono>

namespace LiveRelay {

// When a TCP publisher counts as gone, and which of two publishers keeps
// the ingest. Progress is valid TS: video packets the framer passes on;
// bytes that are no stream do not count.
//
// A publisher that sends no valid TS for `timeout` is dropped. A newcomer
// takes over from the publisher holding the ingest when that one is silent:
// it has sent no valid TS yet, or none for kSilent (a live stream sends
// many packets a second). Otherwise first-wins refuses the newcomer, and
// last-wins lets it take over all the same.
struct PublisherPolicy {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSilent{1000};

    std::chrono::milliseconds timeout;
    bool lastWins = false;

    // `lastValid`: when the holder last sent valid TS, or when it connected
    // if `sentAny` is false.
    bool takesOver(bool sentAny, Clock::time_point lastValid, Clock::time_point now) const {
        return lastWins || !sentAny || now - lastValid >= kSilent;
    }
    // Microseconds, in whole milliseconds as the reactor counts them, until
    // a holder last seen at `lastValid` times out; 0 when it has.
    int timeLeftUs(Clock::time_point lastValid, Clock::time_point now) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastValid + timeout - now).count();
        return left <= 0 ? 0 : static_cast<int>(left > 2000000 ? 2000000 : left) * 1000;
    }
};

} // namespace LiveRelay
