/*
 * Finds a section that lies whole within one packet, and accepts it only if the CRC, run over the
 * section including its own CRC field, comes out as zero.
 */
#include "TsPacket.h"

namespace LiveRelay {

uint32_t crc32Mpeg(const uint8_t* data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

size_t tsSectionAt(const uint8_t* p, size_t& len) {
    if (!tsPayloadStart(p))
        return 0;
    size_t at = tsPayloadOffset(p);
    if (at >= kTsPacket)
        return 0;
    at += 1 + p[at]; // pointer_field
    if (at + 3 > kTsPacket)
        return 0;
    const uint8_t* s = p + at;
    len = 3 + (static_cast<size_t>(s[1] & 0x0F) << 8 | s[2]);
    // The shortest section has 8 header bytes and 4 of CRC.
    if (len < 12 || at + len > kTsPacket || crc32Mpeg(s, len) != 0)
        return 0;
    return at;
}

} // namespace LiveRelay
