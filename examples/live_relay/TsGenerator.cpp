#include "TsGenerator.h"

#include "TsPacket.h"

namespace LiveRelay {

namespace {

constexpr int kMbWidth = 16, kMbHeight = 9;
constexpr uint64_t kClock = 27000000;           // PCR units per second
constexpr uint64_t kPcrStart = 10 * kClock;     // away from zero and its wrap
constexpr uint64_t kPtsDelay = 90000 * 3 / 10;  // 300 ms from arrival to display
constexpr size_t kFirstRoom = kTsPacket - 4 - 8; // PES bytes in the packet with the PCR
constexpr size_t kPesHeader = 14;

} // namespace

TsGenerator::TsGenerator(uint64_t bitsPerSecond)
    : m_bytesPerFrame(static_cast<double>(bitsPerSecond) / 8.0 / kFps),
      m_picture(kMbWidth, kMbHeight),
      m_writer(kMbWidth, kMbHeight, kFps) {}

std::vector<uint8_t> TsGenerator::nextFrame() {
    const uint64_t n = m_frame++;
    const bool key = n % kGop == 0;
    const Picture& picture = m_picture.draw(n / kGop, n % kGop);
    std::vector<uint8_t> au = m_writer.accessUnit(m_picture, picture, key);

    // Fill the packets the bitrate allows for this frame, if the picture
    // leaves room; a large key frame borrows from the frames after it.
    m_credit += m_bytesPerFrame;
    const size_t tables = key ? 2 : 0;
    const double budget = m_credit / kTsPacket;
    if (budget >= static_cast<double>(tables + 1)) {
        const size_t packets = static_cast<size_t>(budget) - tables;
        const size_t room = kFirstRoom + (packets - 1) * (kTsPacket - 4) - kPesHeader;
        if (room >= au.size() + H264Writer::kMinFiller)
            H264Writer::appendFiller(au, room - au.size());
    }

    std::vector<uint8_t> out;
    out.reserve((tables + TsMuxer::videoPackets(au.size())) * kTsPacket);
    if (key)
        m_muxer.writeTables(out);
    const uint64_t pcr = kPcrStart + n * kClock / kFps;
    m_muxer.writeVideo(out, au.data(), au.size(), pcr / 300 + kPtsDelay, pcr, key);
    m_credit -= static_cast<double>(out.size());
    return out;
}

} // namespace LiveRelay
