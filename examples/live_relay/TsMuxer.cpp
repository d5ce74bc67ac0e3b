/*
 * Turns access units and the two program tables into 188-byte transport packets appended to the
 * caller's buffer. Each packet is first filled with 0xFF, then gets its header and content, so
 * whatever is not overwritten serves as stuffing. The counters for PAT, PMT and video live on
 * between calls, so one muxer must make all packets of a stream, in sending order.
 */
#include "TsMuxer.h"

#include "TsPacket.h"

#include <algorithm>

namespace LiveRelay {

namespace {

constexpr size_t kPesHeader = 14;   // start code, stream id, length, flags, PTS
constexpr size_t kPcrField = 8;     // adaptation field length, flags, PCR
constexpr uint8_t kStreamTypeH264 = 0x1B;

void putHeader(uint8_t* p, uint16_t pid, bool start, bool adaptation, uint8_t& cc) {
    p[0] = kTsSync;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | cc);
    // Both header forms set the payload bit, so the counter advances on each call, wrapping from
    // 15 to 0.
    cc = (cc + 1) & 0x0F;
}

void putPcr(uint8_t* p, uint64_t pcr) {
    const uint64_t base = (pcr / 300) & 0x1FFFFFFFFull;
    const uint64_t ext = pcr % 300;
    p[0] = static_cast<uint8_t>(base >> 25);
    p[1] = static_cast<uint8_t>(base >> 17);
    p[2] = static_cast<uint8_t>(base >> 9);
    p[3] = static_cast<uint8_t>(base >> 1);
    // Bit 0 of the base, six reserved bits set to one, then the top bit of the 9-bit extension (0
    // to 299).
    p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
    p[5] = static_cast<uint8_t>(ext);
}

// Splits the 33 bits into 3, 15 and 15, each group followed by a marker bit of 1; the leading 0x2
// announces a PTS without a DTS.
void putPts(uint8_t* p, uint64_t pts) {
    pts &= 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
    p[1] = static_cast<uint8_t>(pts >> 22);
    p[2] = static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE));
    p[3] = static_cast<uint8_t>(pts >> 7);
    p[4] = static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE));
}

void appendCrc(std::vector<uint8_t>& s) {
    // Stored most significant byte first, so that crc32Mpeg over section and CRC gives 0, the test
    // TsFramer makes.
    const uint32_t crc = crc32Mpeg(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<uint8_t>(crc >> shift));
}

} // namespace

void TsMuxer::writeTables(std::vector<uint8_t>& out) {
    // Section lengths count from after the length field to the CRC's end.
    std::vector<uint8_t> pat = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                0x00, 0x01, static_cast<uint8_t>(0xE0 | (kPmtPid >> 8)), static_cast<uint8_t>(kPmtPid)};
    appendCrc(pat);
    writeSection(out, kPidPat, m_ccPat, pat);

    std::vector<uint8_t> pmt = {0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                static_cast<uint8_t>(0xE0 | (kVideoPid >> 8)), static_cast<uint8_t>(kVideoPid),
                                0xF0, 0x00,
                                kStreamTypeH264, static_cast<uint8_t>(0xE0 | (kVideoPid >> 8)),
                                static_cast<uint8_t>(kVideoPid), 0xF0, 0x00};
    appendCrc(pmt);
    writeSection(out, kPmtPid, m_ccPmt, pmt);
}

void TsMuxer::writeVideo(std::vector<uint8_t>& out, const uint8_t* es, size_t len, uint64_t pts, uint64_t pcr,
                         bool key) {
    uint8_t pes[kPesHeader] = {0x00, 0x00, 0x01, 0xE0, 0, 0, 0x84, 0x80, 5};
    // The field counts what follows it, 8 header bytes plus len, so it fits up to a len of 65527.
    const size_t pesLength = len + kPesHeader - 6;
    if (pesLength <= 0xFFFF) { // else 0: unbounded, allowed for video
        pes[4] = static_cast<uint8_t>(pesLength >> 8);
        pes[5] = static_cast<uint8_t>(pesLength);
    }
    putPts(pes + 9, pts);

    const size_t total = kPesHeader + len;
    size_t done = 0;
    auto copyPes = [&](uint8_t* dst, size_t n) {
        for (size_t i = 0; i < n; ++i, ++done)
            dst[i] = done < kPesHeader ? pes[done] : es[done - kPesHeader];
    };
    bool first = true;
    while (done < total) {
        const size_t at = out.size();
        out.resize(at + kTsPacket, 0xFF);
        uint8_t* p = &out[at];
        const size_t left = total - done;
        // Room for payload behind the header and the mandatory part of the
        // adaptation field; what the payload leaves free becomes stuffing.
        const size_t fixedAf = first ? kPcrField : 0;
        const size_t room = kTsPacket - 4 - fixedAf;
        const size_t take = std::min(left, room);
        // With 100 bytes left after the first packet, afSize is 84: length byte 83, a zero flags
        // byte and 82 bytes of 0xFF. With 183 left it is 1, a lone length byte of 0.
        const size_t afSize = fixedAf + (room - take); // bytes including the length byte
        putHeader(p, kVideoPid, first, afSize > 0, m_ccVideo);
        if (afSize > 0) {
            p[4] = static_cast<uint8_t>(afSize - 1);
            if (afSize > 1)
                p[5] = first ? static_cast<uint8_t>((key ? 0x40 : 0x00) | 0x10) : 0x00;
            if (first)
                putPcr(p + 6, pcr);
        }
        copyPes(p + 4 + afSize, take);
        first = false;
    }
}

size_t TsMuxer::videoPackets(size_t len) {
    const size_t total = kPesHeader + len;
    const size_t firstRoom = kTsPacket - 4 - kPcrField;
    if (total <= firstRoom)
        return 1;
    // Rounds up: len 1000 makes 1014 PES bytes, 176 in the first packet and 838 in five more, so
    // 6.
    return 1 + (total - firstRoom + (kTsPacket - 4) - 1) / (kTsPacket - 4);
}

// The section must fit into the 183 bytes behind the pointer field, as the copy has no bounds
// check.
void TsMuxer::writeSection(std::vector<uint8_t>& out, uint16_t pid, uint8_t& cc, const std::vector<uint8_t>& section) {
    const size_t at = out.size();
    out.resize(at + kTsPacket, 0xFF);
    uint8_t* p = &out[at];
    putHeader(p, pid, true, false, cc);
    p[4] = 0; // pointer_field
    std::copy(section.begin(), section.end(), p + 5);
}

} // namespace LiveRelay
