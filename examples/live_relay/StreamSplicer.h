#pragma once

#include "TsFramer.h"
#include "TsRestamp.h"

#include <cstdint>
#include <vector>

namespace LiveRelay {

// Makes the inputs a stream takes one after another (a publisher that
// reconnects, another that takes over) one transport stream for its
// viewers. Frames pass through it on their way into the media buffer. After
// rejoin(), the new input's frames are dropped up to its first key frame,
// and from that one on its clock (PCR, PTS, DTS) is shifted so that the
// video's decoding time runs on one frame step after the last frame sent,
// wherever the new input's clock stands (hours ahead, behind, or back at
// zero); every PID's continuity counter runs on from its last one. PAT and
// PMT keep one version numbering across inputs: the same program keeps its
// version, a changed one (other PIDs, another codec) gets the next, and the
// first packet with an adaptation field of every PID after the change
// carries the discontinuity indicator.
class StreamSplicer : public TsFrameSink {
public:
    explicit StreamSplicer(TsFrameSink& out);

    // The framer whose frames come in: it knows the video PID.
    void watch(const TsFramer& framer) { m_framer = &framer; }
    // The next frame comes from a new input.
    void rejoin();

    void beginFrame(bool key) override;
    void addPacket(const uint8_t* packet) override;
    void endFrame() override;

    // Frames of new inputs dropped before their first key frame.
    uint64_t skippedFrames() const { return m_skipped; }
    // Inputs joined onto the stream after the first.
    uint64_t splices() const { return m_splices; }

private:
    struct Table { // a PSI table as sent: its section without version and CRC
        std::vector<uint8_t> key;
        unsigned version = 0;
        bool seen = false;
    };

    void emit();
    // Rewrites the version of a PAT or PMT section in place; true when the
    // table differs from the one sent before.
    bool restampTable(uint8_t* p, Table& table);
    void notePmtPid(const uint8_t* p);

    TsFrameSink& m_out;
    const TsFramer* m_framer = nullptr;
    std::vector<uint8_t> m_frame; // packets of the open frame
    bool m_open = false;
    bool m_key = false;

    bool m_rejoining = false; // a new input's first key frame is awaited
    bool m_sentAny = false;
    uint64_t m_shift = 0;   // added to the input's clock, mod 2^33
    uint64_t m_lastDts = 0; // of the last video frame sent, shifted
    uint64_t m_step = 3600; // last frame step seen (90 kHz); 25 fps at first
    TsContinuity m_continuity;
    Table m_pat, m_pmt;
    int m_pmtPid = -1;
    std::vector<bool> m_flagDiscontinuity; // per PID, after a program change
    uint64_t m_skipped = 0;
    uint64_t m_splices = 0;
};

} // namespace LiveRelay
