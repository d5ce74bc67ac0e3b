#pragma once

#include "BitWriter.h"
#include "TestPicture.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace LiveRelay {

// Writes a decodable H.264 stream (Baseline profile, CAVLC) without any
// real encoding: macroblocks are either sent as raw samples (I_PCM) or
// skipped, so a predicted frame repeats its reference except where
// macroblocks changed. Each access unit starts with an access unit
// delimiter; key frames are IDR pictures preceded by SPS and PPS.
class H264Writer {
public:
    H264Writer(int mbWidth, int mbHeight, int fps);

    // One access unit in Annex B form. A key frame carries every macroblock
    // of `picture`; a predicted frame the ones that `source` reports as
    // changed.
    std::vector<uint8_t> accessUnit(const TestPicture& source, const Picture& picture, bool key);
    // Appends a filler data NAL unit of `bytes` bytes in all, at least
    // kMinFiller, to an access unit (it pads the stream to its bitrate).
    static void appendFiller(std::vector<uint8_t>& au, size_t bytes);
    static constexpr size_t kMinFiller = 6;

private:
    std::vector<uint8_t> sps() const;
    std::vector<uint8_t> pps() const;
    std::vector<uint8_t> slice(const TestPicture& source, const Picture& picture, bool key);
    void pcmMacroblock(BitWriter& w, const Picture& picture, int mbx, int mby) const;

    int m_mbWidth, m_mbHeight, m_fps;
    uint32_t m_frameNum = 0;
    uint32_t m_idrId = 0;
};

} // namespace LiveRelay
