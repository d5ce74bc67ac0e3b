#pragma once

#include <cstdint>
#include <vector>

namespace LiveRelay {

// 90 kHz clock of PES timestamps and of the PCR base; both wrap at 2^33.
constexpr uint64_t kTsClockWrap = uint64_t(1) << 33;

// The decoding time (DTS, or PTS when the PES has no DTS) of the PES the
// packet starts, in 90 kHz ticks; false when the packet starts none or its
// header carries no time.
bool tsPesTime(const uint8_t* packet, uint64_t& ticks);

// Adds `ticks` (modulo 2^33) to the PCR, PTS and DTS the packet carries, so
// that a stream played again continues its own clock.
void tsShiftTimes(uint8_t* packet, uint64_t ticks);

// Keeps the continuity counters of a stream running across a restart of its
// input: after rejoin(), each PID continues from its last counter, and the
// counters of the new input follow on from there.
class TsContinuity {
public:
    TsContinuity();
    void rejoin();
    void apply(uint8_t* packet);

private:
    std::vector<int8_t> m_last;   // last counter sent per PID, -1 none
    std::vector<uint8_t> m_shift; // added to the input's counter per PID
    std::vector<bool> m_rejoin;   // the shift is taken from the next payload packet
};

} // namespace LiveRelay
