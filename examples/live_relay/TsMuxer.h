#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace LiveRelay {

// Packs one H.264 video stream into MPEG-TS packets: one program, PAT and
// PMT on request, one PES packet per access unit with the PCR in the
// adaptation field of its first TS packet, continuity counters per PID.
class TsMuxer {
public:
    static constexpr uint16_t kPmtPid = 0x1000;
    static constexpr uint16_t kVideoPid = 0x0100;

    // PAT and PMT, one packet each.
    void writeTables(std::vector<uint8_t>& out);
    // One access unit. `pts` in 90 kHz units, `pcr` in 27 MHz units; a key
    // frame gets the random access indicator.
    void writeVideo(std::vector<uint8_t>& out, const uint8_t* es, size_t len, uint64_t pts, uint64_t pcr, bool key);

    // TS packets that writeVideo makes of `len` bytes of access unit.
    static size_t videoPackets(size_t len);

private:
    void writeSection(std::vector<uint8_t>& out, uint16_t pid, uint8_t& cc, const std::vector<uint8_t>& section);

    uint8_t m_ccPat = 0;
    uint8_t m_ccPmt = 0;
    uint8_t m_ccVideo = 0;
};

} // namespace LiveRelay
