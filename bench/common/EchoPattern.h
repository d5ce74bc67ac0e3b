// The byte stream the echo load generators send and check: byte k of
// connection c is pattern[(k + c * kConnShift) % kPeriod]. The pattern is
// kPeriod long plus one chunk, so any chunk up to kChunk is contiguous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

class EchoPattern {
public:
    static constexpr size_t kPeriod = 65521; // prime: never lines up with a message size
    static constexpr size_t kChunk = 65536;
    static constexpr uint64_t kConnShift = 7919;

    EchoPattern() : m_bytes(kPeriod + kChunk) {
        uint32_t x = 0x9e3779b9u;
        for (size_t i = 0; i < kPeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            m_bytes[i] = static_cast<unsigned char>(x >> 24);
        }
        for (size_t i = kPeriod; i < m_bytes.size(); ++i)
            m_bytes[i] = m_bytes[i - kPeriod];
    }

    // Byte `offset` of connection `conn`; kChunk bytes from there are valid.
    const unsigned char* at(int conn, uint64_t offset) const {
        return &m_bytes[(offset + static_cast<uint64_t>(conn) * kConnShift) % kPeriod];
    }

private:
    std::vector<unsigned char> m_bytes;
};

} // namespace bench
