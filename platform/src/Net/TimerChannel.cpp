/*
 * Turns an absolute microsecond deadline into a one-shot kernel timer; Open has to succeed before
 * Arm can work, and Close may be called repeatedly.
 */
#include "Net/TimerChannel.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace Darazad {
namespace Platform {

TimerChannel::~TimerChannel() { Close(); }

bool TimerChannel::Open() {
    Close();
    m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return m_fd >= 0;
}

void TimerChannel::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int TimerChannel::Arm(uint64_t at_us) {
    itimerspec when{};
    if (at_us != 0) {
        when.it_value.tv_sec = static_cast<time_t>(at_us / 1000000u);
        // 2500000 gives 2 s and 500000000 ns; the remainder keeps tv_nsec below 1000000000, the
        // first value the kernel refuses.
        when.it_value.tv_nsec = static_cast<long>(at_us % 1000000u) * 1000;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1; // a zero time would disarm
    }
    return timerfd_settime(m_fd, at_us != 0 ? TFD_TIMER_ABSTIME : 0, &when, nullptr);
}

} // namespace Platform
} // namespace Darazad
