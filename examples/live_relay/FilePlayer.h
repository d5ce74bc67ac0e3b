#pragma once

#include "TsFramer.h"
#include "TsRestamp.h"

#include <Quorix/CMediaStreamReceiver.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Darazad {
namespace Quorix {
class CNFile;
}
} // namespace Darazad

namespace LiveRelay {

class RelayInput;

// Plays a recorded MPEG-TS file into the relay's input at the pace of its
// own clock: each frame (from one start of a video PES to the next) leaves
// when the wall clock, scaled by the rate, reaches the frame's decoding
// time. The paced receiver calls handle_passive_input when the time it
// returned last has come; that call hands over the frame of that time and
// returns the time of the next one, read ahead from the file.
//
// With looping, the file starts again after its last frame, one frame step
// later on the same clock: PCR, PTS, DTS and continuity counters are shifted
// so that the stream goes on without a jump. Packets that follow the last
// video of the file (audio of the last frame) are not played.
//
// Every callback runs on the receiver's thread; the file is read there
// without waiting (CNFile copies from its read-ahead buffers).
class FilePlayer : public Darazad::Quorix::CMediaStreamReceiver, private TsFrameSink {
public:
    // `ended` is called (on the receiver's thread) after the last frame of
    // the last pass went out.
    FilePlayer(RelayInput& input, Darazad::Quorix::CNFile& file, std::string path, bool loop,
               std::function<void()> ended);
    ~FilePlayer() override;

    // False (reported) when the receiver cannot start.
    bool play(double rate, int64_t headStartUs);
    // Ends the receiver and returns when it calls back no more.
    void end();

    int64_t handle_passive_input() override;
    int handle_close(Darazad::Quorix::CNetHandler* self) override;

private:
    struct Frame {
        std::vector<uint8_t> bytes;
        int64_t timeUs = 0;
    };

    void beginFrame(bool key) override;
    void addPacket(const uint8_t* packet) override;
    void endFrame() override;

    // Reads until a few frames are queued or the file has nothing more now.
    // False when the file failed or holds no frames.
    bool fill();
    // The end of one pass through the file: loop or finish.
    bool endOfPass();
    void deliver(Frame& frame);
    void halt(); // stops playing, from the receiver's callback
    int64_t clockTimeUs() const;

    RelayInput& m_input;
    Darazad::Quorix::CNFile& m_file;
    const std::string m_path;
    const bool m_loop;
    const std::function<void()> m_onEnd;
    TsFramer m_framer;
    TsContinuity m_continuity;
    std::vector<char> m_chunk;
    std::deque<Frame> m_frames; // complete, in file order; the last one is being built
    std::vector<Frame> m_spare; // delivered ones, kept for their memory
    bool m_building = false;
    bool m_pending = false;     // the first queued frame's time was returned
    bool m_ended = false;       // the last pass has been read
    bool m_halted = false;
    bool m_started = false;     // a time was returned
    double m_rate = 1.0;

    // The clock: the frames' times as read (per pass) and as played.
    uint64_t m_shift = 0;       // added to the file's times in this pass
    bool m_passHasTime = false;
    uint64_t m_passFirst = 0;
    uint64_t m_passLast = 0;
    uint64_t m_step = 0;        // last positive step between frames
    uint64_t m_passFrames = 0;
    bool m_haveTime = false;
    uint64_t m_lastTicks = 0;   // last played time, shifted
    int64_t m_clock = 0;        // unwrapped 90 kHz ticks since the first frame
    uint64_t m_played = 0;

    std::mutex m_closeLock;
    std::condition_variable m_closedCv;
    bool m_closed = false;
};

} // namespace LiveRelay
