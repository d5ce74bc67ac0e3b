#pragma once

// The stamp the fan-out benchmark's source writes into the last 20 bytes of
// every 188-byte TS packet: a sequence number counting all packets of the
// stream, the time the packet's frame was sent (CLOCK_MONOTONIC, ns), and a
// checksum over the rest of the packet, so that a client can verify every
// byte it receives, their order, and how late they arrive.
#include <cstdint>
#include <cstring>
#include <ctime>

namespace Fanout {

constexpr size_t kPacket = 188;
constexpr size_t kSeqAt = 168;
constexpr size_t kTimeAt = 176;
constexpr size_t kSumAt = 184;

inline uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Two multiply lanes over the 23 words before the checksum.
inline uint32_t packetSum(const uint8_t* p) {
    uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full;
    for (size_t at = 0; at + 16 <= kSumAt; at += 16) {
        uint64_t w0, w1;
        std::memcpy(&w0, p + at, 8);
        std::memcpy(&w1, p + at + 8, 8);
        a = (a ^ w0) * 0xFF51AFD7ED558CCDull;
        b = (b ^ w1) * 0xC4CEB9FE1A85EC53ull;
    }
    uint64_t last;
    std::memcpy(&last, p + kSumAt - 8, 8);
    a = (a ^ last ^ (b >> 29)) * 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>(a >> 32) ^ static_cast<uint32_t>(b);
}

inline void stampPacket(uint8_t* p, uint64_t seq, uint64_t sentNs) {
    std::memcpy(p + kSeqAt, &seq, 8);
    std::memcpy(p + kTimeAt, &sentNs, 8);
    const uint32_t sum = packetSum(p);
    std::memcpy(p + kSumAt, &sum, 4);
}

// True when the packet starts with the sync byte and its checksum holds.
inline bool readStamp(const uint8_t* p, uint64_t& seq, uint64_t& sentNs) {
    if (p[0] != 0x47)
        return false;
    uint32_t sum;
    std::memcpy(&sum, p + kSumAt, 4);
    if (sum != packetSum(p))
        return false;
    std::memcpy(&seq, p + kSeqAt, 8);
    std::memcpy(&sentNs, p + kTimeAt, 8);
    return true;
}

} // namespace Fanout
