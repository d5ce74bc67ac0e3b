#pragma once

#include "TsPacket.h"

#include <cstddef>
#include <cstdint>

namespace QuorixFuzz {

// Random bytes almost never carry a section with a good CRC: this makes the
// section a packet starts (if it fits) carry one, so the PAT and PMT reader
// sees what the fuzzer puts into the tables.
inline void sealSection(uint8_t* p) {
    p[0] = LiveRelay::kTsSync;
    if (!LiveRelay::tsPayloadStart(p))
        return;
    size_t at = LiveRelay::tsPayloadOffset(p);
    if (at >= LiveRelay::kTsPacket)
        return;
    at += 1 + p[at];
    if (at + 3 > LiveRelay::kTsPacket)
        return;
    uint8_t* s = p + at;
    const size_t len = 3 + (static_cast<size_t>(s[1] & 0x0F) << 8 | s[2]);
    if (len < 12 || at + len > LiveRelay::kTsPacket)
        return;
    const uint32_t crc = LiveRelay::crc32Mpeg(s, len - 4);
    s[len - 4] = static_cast<uint8_t>(crc >> 24);
    s[len - 3] = static_cast<uint8_t>(crc >> 16);
    s[len - 2] = static_cast<uint8_t>(crc >> 8);
    s[len - 1] = static_cast<uint8_t>(crc);
}

} // namespace QuorixFuzz
