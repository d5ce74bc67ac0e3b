#pragma once

// Messages over a byte stream: each one travels as a 4-byte big-endian length
// (1 to kMaxMessage) and its bytes. The reading side is kept apart from the
// stream it reads so that any reader can drive it.

#include "Zurt/Zurt.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace Darazad {
namespace Zurt {
namespace detail {

constexpr int kFrameHeader = 4;

// A message being received, kept between calls while it is incomplete.
struct Inbound {
    unsigned char header[kFrameHeader] = {};
    int header_have = 0;
    std::vector<char> body; // sized to the message once its first bytes are in
    int body_have = 0;
};

// How far read_message got.
enum class FrameStep {
    Complete,   // the message is in the caller's buffer
    Ended,      // the stream ended (the reader returned 0)
    ReadFailed, // the reader failed (returned a negative value)
    Incomplete, // part of the message is kept in Inbound; call again later
    BadLength,  // the length is 0 or above kMaxMessage: not a message stream
    TooLarge,   // the message does not fit into the caller's buffer
};

inline void frame_header(uint32_t length, unsigned char out[kFrameHeader]) {
    out[0] = static_cast<unsigned char>(length >> 24);
    out[1] = static_cast<unsigned char>(length >> 16);
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
}

inline uint32_t frame_length(const unsigned char* h) {
    return (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
}

// Reads as much of the next message as `read(dst, n)` gives (which returns,
// as a stream receive does, the bytes read, 0 at the end, or a negative
// value). On Complete `got` is the message's length, copied to buf.
template <class Read>
FrameStep read_message(Inbound& in, char* buf, int len, int& got, Read&& read) {
    while (in.header_have < kFrameHeader) {
        const int n = read(reinterpret_cast<char*>(in.header) + in.header_have, kFrameHeader - in.header_have);
        if (n < 0)
            return FrameStep::ReadFailed;
        if (n == 0)
            return FrameStep::Ended;
        in.header_have += n;
    }
    const uint32_t length = frame_length(in.header);
    if (length == 0 || length > static_cast<uint32_t>(kMaxMessage))
        return FrameStep::BadLength;
    const int need = static_cast<int>(length);
    if (need > len)
        return FrameStep::TooLarge;
    if (in.body.empty()) {
        // Most messages arrive whole: straight into the caller's buffer.
        const int n = read(buf, need);
        if (n < 0)
            return FrameStep::ReadFailed;
        if (n == need) {
            got = need;
            return FrameStep::Complete;
        }
        in.body.assign(buf, buf + n);
        in.body.resize(static_cast<size_t>(need));
        in.body_have = n;
        return FrameStep::Incomplete;
    }
    while (in.body_have < need) {
        const int n = read(in.body.data() + in.body_have, need - in.body_have);
        if (n < 0)
            return FrameStep::ReadFailed;
        if (n == 0)
            return FrameStep::Ended;
        in.body_have += n;
    }
    std::memcpy(buf, in.body.data(), static_cast<size_t>(need));
    got = need;
    return FrameStep::Complete;
}

} // namespace detail
} // namespace Zurt
} // namespace Darazad
