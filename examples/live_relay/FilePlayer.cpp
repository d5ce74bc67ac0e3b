// Lock order: m_closeLock alone; RelayInput takes its own lock while none of
// this file's is held.
#include "FilePlayer.h"

#include "RelayInput.h"
#include "Say.h"
#include "TsPacket.h"

#include <Quorix/CNFile.h>

#include <algorithm>

namespace LiveRelay {

namespace {

constexpr uint32_t kReadChunk = 64 * 1024;
// Frames read ahead of the one due next.
constexpr size_t kAhead = 8;
// Media time of the first frame, in us: far enough from 0 that times going
// back a little (a file that was cut together) stay positive.
constexpr int64_t kFirstTimeUs = 10 * 1000 * 1000;
// The period of the paced receiver threads. The receiver calls back on the
// first tick after an item is due, measured from the moment of its first
// call; a tick that wakes a little earlier than that one did would then hand
// an item due right on it to the tick after. The first time returned is
// therefore half a tick late, which makes every item leave on the tick
// nearest its time.
constexpr int64_t kTickUs = 20000;
// The step assumed after the last frame of a file whose frames carry no
// times: one frame at 25 fps.
constexpr uint64_t kDefaultStep = 3600;

// b - a on the 33-bit clock, taken as the shorter way round.
int64_t clockDelta(uint64_t a, uint64_t b) {
    const uint64_t d = (b - a) % kTsClockWrap;
    return d >= kTsClockWrap / 2 ? static_cast<int64_t>(d) - static_cast<int64_t>(kTsClockWrap)
                                 : static_cast<int64_t>(d);
}

} // namespace

FilePlayer::FilePlayer(RelayInput& input, Darazad::Quorix::CNFile& file, std::string path, bool loop,
                       std::function<void()> ended)
    : m_input(input), m_file(file), m_path(std::move(path)), m_loop(loop), m_onEnd(std::move(ended)), m_framer(*this),
      m_chunk(kReadChunk) {}

FilePlayer::~FilePlayer() = default;

bool FilePlayer::play(double rate, int64_t headStartUs) {
    m_rate = rate;
    if (SetReceiveMode(MODE_PASSIVE) != 0 || StartReceive(headStartUs, static_cast<float>(rate)) != 0) {
        sayError("cannot start playing %s", m_path.c_str());
        return false;
    }
    return true;
}

void FilePlayer::end() {
    Close();
    std::unique_lock<std::mutex> l(m_closeLock);
    m_closedCv.wait(l, [&] { return m_closed; });
}

int FilePlayer::handle_close(Darazad::Quorix::CNetHandler*) {
    std::lock_guard<std::mutex> l(m_closeLock);
    m_closed = true;
    m_closedCv.notify_all();
    return 0;
}

int64_t FilePlayer::handle_passive_input() {
    if (m_halted)
        return 0;
    if (m_pending) {
        m_pending = false;
        deliver(m_frames.front());
        m_spare.push_back(std::move(m_frames.front()));
        m_frames.pop_front();
    }
    if (!fill()) {
        m_input.finish();
        halt();
        m_onEnd();
        return 0;
    }
    if (m_frames.size() <= (m_building ? 1u : 0u)) {
        if (m_ended) {
            say("end of %s: %llu frames played", m_path.c_str(), static_cast<unsigned long long>(m_played));
            m_input.finish();
            halt();
            m_onEnd();
        }
        return 0; // nothing read yet: again on the next tick
    }
    m_pending = true;
    if (!m_started) {
        m_started = true;
        return m_frames.front().timeUs + static_cast<int64_t>(kTickUs / 2 * m_rate);
    }
    return m_frames.front().timeUs;
}

void FilePlayer::beginFrame(bool) {
    m_frames.emplace_back();
    if (!m_spare.empty()) {
        m_frames.back().bytes.swap(m_spare.back().bytes);
        m_spare.pop_back();
    }
    m_frames.back().bytes.clear();
    m_frames.back().timeUs = clockTimeUs(); // until the frame's own time is read
    m_building = true;
    ++m_passFrames;
}

void FilePlayer::addPacket(const uint8_t* packet) {
    Frame& f = m_frames.back();
    f.bytes.insert(f.bytes.end(), packet, packet + kTsPacket);
    uint8_t* p = &f.bytes[f.bytes.size() - kTsPacket];
    uint64_t ticks = 0;
    if (tsPid(p) == m_framer.videoPid() && tsPesTime(p, ticks)) {
        if (m_passHasTime) {
            if (clockDelta(m_passLast, ticks) > 0)
                m_step = static_cast<uint64_t>(clockDelta(m_passLast, ticks));
        } else {
            m_passHasTime = true;
            m_passFirst = ticks;
        }
        m_passLast = ticks;
        const uint64_t shifted = (ticks + m_shift) % kTsClockWrap;
        m_clock = m_haveTime ? m_clock + clockDelta(m_lastTicks, shifted) : 0;
        m_haveTime = true;
        m_lastTicks = shifted;
        f.timeUs = clockTimeUs();
    }
    if (m_shift != 0)
        tsShiftTimes(p, m_shift);
    m_continuity.apply(p);
}

void FilePlayer::endFrame() {
    m_building = false;
}

bool FilePlayer::fill() {
    while (!m_ended && m_frames.size() - (m_building ? 1u : 0u) < kAhead) {
        bool eof = false;
        const int n = m_file.Read(m_chunk.data(), kReadChunk, eof);
        if (n < 0) {
            sayError("reading %s failed", m_path.c_str());
            return false;
        }
        if (n > 0)
            m_framer.feed(reinterpret_cast<const uint8_t*>(m_chunk.data()), static_cast<size_t>(n));
        if (eof) {
            if (!endOfPass())
                return false;
        } else if (n == 0) {
            break; // the file threads are still reading
        }
    }
    return true;
}

bool FilePlayer::endOfPass() {
    m_framer.finish();
    m_building = false;
    if (m_passFrames == 0) {
        sayError("no video frames in %s", m_path.c_str());
        return false;
    }
    if (!m_loop) {
        m_ended = true;
        return true;
    }
    if (m_file.Seek(0, 0) != 0) {
        sayError("cannot go back to the start of %s", m_path.c_str());
        return false;
    }
    // The next pass starts one frame step after this one's last frame.
    const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(0, clockDelta(m_passFirst, m_passLast)));
    m_shift = (m_shift + length + (m_step ? m_step : kDefaultStep)) % kTsClockWrap;
    m_continuity.rejoin();
    m_passHasTime = false;
    m_passFrames = 0;
    return true;
}

void FilePlayer::deliver(Frame& frame) {
    m_input.feed(frame.bytes.data(), frame.bytes.size());
    m_input.endFrame();
    ++m_played;
}

void FilePlayer::halt() {
    m_halted = true;
    StopReceive();
}

// The media time of the clock as it stands, in us, at least 1 (the receiver
// takes a smaller result for a turn without an item).
int64_t FilePlayer::clockTimeUs() const {
    return std::max<int64_t>(1, kFirstTimeUs + m_clock * 100 / 9);
}

} // namespace LiveRelay
