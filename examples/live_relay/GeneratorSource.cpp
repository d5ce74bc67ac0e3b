#include "GeneratorSource.h"

#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"

namespace LiveRelay {

namespace {

// Well below a frame time, so frames leave within 10 ms of when they are due.
constexpr int64_t kTickUs = 10000;
// After a stall (a paused process, an overloaded machine) frames further
// behind than this are not made up for; the stream restarts from now.
constexpr uint64_t kMaxCatchUp = TsGenerator::kFps;

} // namespace

GeneratorSource::GeneratorSource(StreamRegistry& streams, uint64_t bitrate)
    : m_streams(streams), m_bitrate(bitrate), m_generator(bitrate) {}

bool GeneratorSource::start() {
    std::string why;
    m_stream = m_streams.publish(kDefaultStream, why);
    if (!m_stream) {
        sayError("cannot publish the built-in source: %s", why.c_str());
        return false;
    }
    m_start = std::chrono::steady_clock::now();
    m_timer = SetTimer(kTickUs);
    if (m_timer == -1) {
        sayError("cannot start the timer of the built-in source");
        return false;
    }
    return true;
}

void GeneratorSource::stop() {
    if (m_timer != -1)
        DestroyTimer(m_timer);
    closeAndWait();
    if (m_stream)
        m_streams.unpublish(m_stream);
    m_stream.reset();
}

std::string GeneratorSource::describe() const {
    return "built-in test stream: 256x144 H.264, " + std::to_string(TsGenerator::kFps) + " fps, key frame every " +
           std::to_string(TsGenerator::kGop / TsGenerator::kFps) + " s, " + std::to_string(m_bitrate / 1000) +
           " kbit/s";
}

int64_t GeneratorSource::handle_timeout(long) {
    std::lock_guard<std::mutex> l(m_lock);
    const auto period = std::chrono::microseconds(1000000 / TsGenerator::kFps);
    const auto now = std::chrono::steady_clock::now();
    const uint64_t made = m_generator.frames();
    uint64_t due = static_cast<uint64_t>((now - m_start) / period) + 1; // frames that should exist by now
    if (due > made + kMaxCatchUp) {
        // Move the clock so that the next frame is due now.
        m_start = now - static_cast<int64_t>(made) * period;
        due = made + 1;
    }
    while (m_generator.frames() < due) {
        const std::vector<uint8_t> frame = m_generator.nextFrame();
        m_stream->input().feed(frame.data(), frame.size());
        m_stream->input().endFrame();
    }
    return 0;
}

} // namespace LiveRelay
