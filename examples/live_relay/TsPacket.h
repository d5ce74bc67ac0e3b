#pragma once

#include <cstddef>
#include <cstdint>

namespace LiveRelay {

// MPEG transport stream packet layout.
constexpr size_t kTsPacket = 188;
constexpr uint8_t kTsSync = 0x47;
constexpr uint16_t kPidPat = 0x0000;
constexpr uint16_t kPidNull = 0x1FFF;

inline uint16_t tsPid(const uint8_t* p) {
    return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}
inline bool tsPayloadStart(const uint8_t* p) {
    return (p[1] & 0x40) != 0;
}
inline bool tsHasAdaptation(const uint8_t* p) {
    return (p[3] & 0x20) != 0;
}
inline bool tsHasPayload(const uint8_t* p) {
    return (p[3] & 0x10) != 0;
}
inline unsigned tsContinuity(const uint8_t* p) {
    return p[3] & 0x0F;
}
// The adaptation field's random_access_indicator.
inline bool tsRandomAccess(const uint8_t* p) {
    return tsHasAdaptation(p) && p[4] > 0 && (p[5] & 0x40) != 0;
}
// Offset of the payload in the packet; kTsPacket when there is none or the
// adaptation field length is out of range.
inline size_t tsPayloadOffset(const uint8_t* p) {
    if (!tsHasPayload(p))
        return kTsPacket;
    size_t at = 4;
    if (tsHasAdaptation(p))
        at += 1 + static_cast<size_t>(p[4]);
    return at < kTsPacket ? at : kTsPacket;
}

// The CRC of MPEG-2 sections (polynomial 0x04C11DB7, no reflection).
uint32_t crc32Mpeg(const uint8_t* data, size_t len);

// The offset of the section a packet starts (its table id), its length,
// CRC included, in `len`, checked against the CRC; 0 when the packet starts
// none or the section does not fit into the packet.
size_t tsSectionAt(const uint8_t* p, size_t& len);

} // namespace LiveRelay
