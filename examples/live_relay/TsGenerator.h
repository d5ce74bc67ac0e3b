#pragma once

#include "H264Writer.h"
#include "TestPicture.h"
#include "TsMuxer.h"

#include <cstdint>
#include <vector>

namespace LiveRelay {

// A live MPEG-TS source made up on the spot: 256x144 H.264 video at 25
// frames per second, a key frame every second with PAT and PMT before it,
// padded with filler data to a constant transport bitrate (on average over
// a second; key frames are larger than the others).
class TsGenerator {
public:
    static constexpr int kFps = 25;
    static constexpr int kGop = 25;
    // Below this the pictures alone exceed the budget.
    static constexpr uint64_t kMinBitrate = 1000000;

    explicit TsGenerator(uint64_t bitsPerSecond);

    // The TS packets of the next frame.
    std::vector<uint8_t> nextFrame();
    // Frames made so far; frame n is due n / kFps seconds after the first.
    uint64_t frames() const { return m_frame; }
    bool nextIsKey() const { return m_frame % kGop == 0; }

private:
    double m_bytesPerFrame;
    double m_credit = 0; // bytes the bitrate allows beyond what was made
    uint64_t m_frame = 0;
    TestPicture m_picture;
    H264Writer m_writer;
    TsMuxer m_muxer;
};

} // namespace LiveRelay
