#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace LiveRelay {

// Receives the frames a TsFramer cuts out of a transport stream.
class TsFrameSink {
public:
    virtual ~TsFrameSink() = default;
    // A frame starts; `key` when its video packet carries the random access
    // indicator.
    virtual void beginFrame(bool key) = 0;
    // One 188-byte packet of the open frame.
    virtual void addPacket(const uint8_t* packet) = 0;
    // The open frame is complete.
    virtual void endFrame() = 0;
};

// Cuts a live MPEG-TS stream into frames: a frame runs from one start of a
// video PES (payload_unit_start_indicator on the video PID, which the PMT
// names) to the next. Packets of other PIDs that come between the end of
// one frame's video and the next start belong to the next frame, so PAT and
// PMT sent before a key frame reach a client that starts at that frame.
// Input may be split anywhere; lost sync is regained on the next two sync
// bytes 188 bytes apart. Null packets are left out. Until the PMT has named
// the video PID nothing is passed on.
class TsFramer {
public:
    struct Stats {
        uint64_t packets = 0;    // passed on
        uint64_t frames = 0;
        uint64_t keyFrames = 0;
        uint64_t dropped = 0;    // before the first frame, or held too long
        uint64_t syncLosses = 0;
        uint64_t ccErrors = 0;   // continuity counter jumps
    };

    explicit TsFramer(TsFrameSink& sink);

    void feed(const uint8_t* data, size_t len);
    // The source knows the open frame is complete (it need not wait for
    // the next frame's start).
    void endFrame();
    // End of the input: the open frame is complete, and everything learnt
    // about the stream is forgotten (a new one may follow).
    void finish();

    const Stats& stats() const { return m_stats; }
    // The video PID, or -1 while unknown.
    int videoPid() const { return m_videoPid; }
    // The PMT's stream type of that PID, -1 while unknown.
    int videoStreamType() const { return m_videoPid >= 0 ? m_videoType : -1; }
    // The PMT's PID, -1 while unknown.
    int pmtPid() const { return m_pmtPid; }

private:
    void packet(const uint8_t* p);
    void checkContinuity(const uint8_t* p);
    void parsePat(const uint8_t* p);
    void parsePmt(const uint8_t* p);
    void startFrame(const uint8_t* p);
    void hold(const uint8_t* p);
    void dropHeldOf(int pid);
    void flushHeld();
    void closeFrame();

    TsFrameSink& m_sink;
    Stats m_stats;
    std::vector<uint8_t> m_input; // bytes not yet taken as packets
    bool m_locked = false;
    int m_pmtPid = -1;
    int m_videoPid = -1;
    int m_videoType = -1;
    bool m_inFrame = false;
    uint64_t m_frameBytes = 0;
    std::vector<uint8_t> m_held; // packets waiting for the next video packet
    std::vector<int8_t> m_cc;    // last continuity counter per PID, -1 unknown
};

} // namespace LiveRelay
