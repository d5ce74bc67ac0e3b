/*
 * Computes the section CRC bit by bit, top bit first, starting from all ones and without final
 * inversion.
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

} // namespace LiveRelay
