/*
 * Packs values into bytes through bits(), which the Exp-Golomb, alignment and trailing writers
 * reduce to, and frames finished payloads as NAL units.
 */
#include "BitWriter.h"

namespace LiveRelay {

void BitWriter::bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        if (m_used == 0)
            m_bytes.push_back(0);
        if ((value >> i) & 1)
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_used);
        // Wrapping to 0 marks the last byte as full, so the next bit pushes a fresh zero byte.
        m_used = (m_used + 1) & 7;
    }
}

void BitWriter::ue(uint32_t value) {
    // Widened so that UINT32_MAX + 1 does not wrap; ue(4) gives code 5, len 2, bits 00101.
    const uint64_t code = static_cast<uint64_t>(value) + 1;
    int len = 0;
    while ((code >> len) > 1)
        ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i)
        bit((code >> i) & 1);
}

void BitWriter::se(int32_t value) {
    ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(value)));
}

void BitWriter::alignZero() {
    if (m_used != 0)
        bits(0, 8 - m_used);
}

void BitWriter::byte(uint8_t value) {
    m_bytes.push_back(value);
}

void BitWriter::trailing() {
    bit(true);
    alignZero();
}

void appendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp) {
    static const uint8_t start[] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.push_back(header);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Payload 0 0 1 goes out as 0 0 3 1; the zero count restarts after the inserted 3.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

} // namespace LiveRelay
