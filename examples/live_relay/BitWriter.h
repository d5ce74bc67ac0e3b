#pragma once

#include <cstdint>
#include <vector>

namespace LiveRelay {

// Writes a bit string most significant bit first, with the Exp-Golomb codes
// of H.264 parameter sets and slice headers.
class BitWriter {
public:
    void bits(uint32_t value, int count);
    void bit(bool value) { bits(value ? 1 : 0, 1); }
    // Unsigned and signed Exp-Golomb codes, ue(v) and se(v).
    void ue(uint32_t value);
    void se(int32_t value);
    // Zero bits up to the next byte boundary.
    void alignZero();
    // A whole byte; the writer must be aligned.
    void byte(uint8_t value);
    // rbsp_trailing_bits: a one bit, then zeros to the byte boundary.
    void trailing();

    bool aligned() const { return m_used == 0; }
    const std::vector<uint8_t>& data() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    int m_used = 0; // bits used in the last byte
};

// Appends a NAL unit with a four-byte start code; emulation prevention
// bytes are inserted so that the payload never imitates a start code.
void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp);

} // namespace LiveRelay
