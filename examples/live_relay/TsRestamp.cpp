#include "TsRestamp.h"

#include "TsPacket.h"

#include <algorithm>

namespace LiveRelay {

namespace {

// A 33-bit time in the 5-byte form of PES headers, marker bits kept.
uint64_t readPesTime(const uint8_t* b) {
    return (static_cast<uint64_t>(b[0] >> 1) & 0x07) << 30 | static_cast<uint64_t>(b[1]) << 22 |
           static_cast<uint64_t>(b[2] >> 1) << 15 | static_cast<uint64_t>(b[3]) << 7 | b[4] >> 1;
}

void writePesTime(uint8_t* b, uint64_t t) {
    b[0] = static_cast<uint8_t>((b[0] & 0xF0) | ((t >> 29) & 0x0E) | 1);
    b[1] = static_cast<uint8_t>(t >> 22);
    b[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    b[3] = static_cast<uint8_t>(t >> 7);
    b[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

// Offset of the PES header's PTS in the packet, with the PTS_DTS_flags in
// `flags`; 0 when the packet starts no PES whose header holds a time.
size_t pesTimesAt(const uint8_t* p, unsigned& flags) {
    if (!tsPayloadStart(p))
        return 0;
    const size_t at = tsPayloadOffset(p);
    if (at + 14 > kTsPacket || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
        return 0;
    switch (p[at + 3]) { // stream ids without the optional header
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return 0;
    default:
        break;
    }
    flags = p[at + 7] >> 6;
    const size_t need = flags == 3 ? 10u : 5u;
    if ((p[at + 6] & 0xC0) != 0x80 || flags < 2 || p[at + 8] < need || at + 9 + need > kTsPacket)
        return 0;
    return at + 9;
}

} // namespace

bool tsPesTime(const uint8_t* p, uint64_t& ticks) {
    unsigned flags = 0;
    const size_t at = pesTimesAt(p, flags);
    if (at == 0)
        return false;
    ticks = readPesTime(p + (flags == 3 ? at + 5 : at));
    return true;
}

void tsShiftTimes(uint8_t* p, uint64_t ticks) {
    ticks %= kTsClockWrap;
    // PCR: 33-bit base in 90 kHz, then 6 reserved bits and a 9-bit extension.
    if (tsHasAdaptation(p) && p[4] >= 7 && (p[5] & 0x10) != 0) {
        uint8_t* c = p + 6;
        uint64_t base = static_cast<uint64_t>(c[0]) << 25 | static_cast<uint64_t>(c[1]) << 17 |
                        static_cast<uint64_t>(c[2]) << 9 | static_cast<uint64_t>(c[3]) << 1 | c[4] >> 7;
        base = (base + ticks) % kTsClockWrap;
        c[0] = static_cast<uint8_t>(base >> 25);
        c[1] = static_cast<uint8_t>(base >> 17);
        c[2] = static_cast<uint8_t>(base >> 9);
        c[3] = static_cast<uint8_t>(base >> 1);
        c[4] = static_cast<uint8_t>(((base & 1) << 7) | (c[4] & 0x7F));
    }
    unsigned flags = 0;
    const size_t at = pesTimesAt(p, flags);
    if (at == 0)
        return;
    writePesTime(p + at, (readPesTime(p + at) + ticks) % kTsClockWrap);
    if (flags == 3)
        writePesTime(p + at + 5, (readPesTime(p + at + 5) + ticks) % kTsClockWrap);
}

TsContinuity::TsContinuity() : m_last(8192, -1), m_shift(8192, 0), m_rejoin(8192, false) {}

void TsContinuity::rejoin() {
    std::fill(m_rejoin.begin(), m_rejoin.end(), true);
}

void TsContinuity::apply(uint8_t* p) {
    const uint16_t pid = tsPid(p);
    const unsigned in = tsContinuity(p);
    if (!tsHasPayload(p)) {
        // The counter does not advance without a payload: repeat the last.
        if (m_last[pid] >= 0)
            p[3] = static_cast<uint8_t>((p[3] & 0xF0) | static_cast<unsigned>(m_last[pid]));
        return;
    }
    if (m_rejoin[pid]) {
        m_rejoin[pid] = false;
        m_shift[pid] = m_last[pid] < 0 ? 0 : static_cast<uint8_t>((static_cast<unsigned>(m_last[pid]) + 1 - in) & 0x0F);
    }
    const unsigned out = (in + m_shift[pid]) & 0x0F;
    p[3] = static_cast<uint8_t>((p[3] & 0xF0) | out);
    m_last[pid] = static_cast<int8_t>(out);
}

} // namespace LiveRelay
