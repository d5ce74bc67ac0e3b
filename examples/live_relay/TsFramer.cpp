#include "TsFramer.h"

#include "TsPacket.h"

#include <algorithm>

namespace LiveRelay {

namespace {

// Packets of other PIDs held for the next frame; beyond this they go into
// the open frame (or are dropped before the first one).
constexpr size_t kMaxHeld = 256;
// A frame this large without a new video start is cut into a new one.
constexpr uint64_t kMaxFrameBytes = 16u << 20;

bool isVideoStreamType(uint8_t type) {
    switch (type) {
    case 0x01: // MPEG-1 video
    case 0x02: // MPEG-2 video
    case 0x10: // MPEG-4 part 2
    case 0x1B: // H.264
    case 0x24: // H.265
    case 0x42: // AVS
    case 0xEA: // VC-1
        return true;
    default:
        return false;
    }
}

// The section a packet starts, checked against its CRC, or null.
const uint8_t* sectionIn(const uint8_t* p, size_t& len) {
    const size_t at = tsSectionAt(p, len);
    return at ? p + at : nullptr;
}

} // namespace

TsFramer::TsFramer(TsFrameSink& sink) : m_sink(sink), m_cc(8192, -1) {}

void TsFramer::feed(const uint8_t* data, size_t len) {
    m_input.insert(m_input.end(), data, data + len);
    size_t at = 0;
    while (m_input.size() - at >= kTsPacket) {
        if (!m_locked) {
            // Two sync bytes a packet apart, or wait for more input.
            if (m_input.size() - at < kTsPacket + 1)
                break;
            if (m_input[at] != kTsSync || m_input[at + kTsPacket] != kTsSync) {
                ++at;
                continue;
            }
            m_locked = true;
        }
        if (m_input[at] != kTsSync) {
            ++m_stats.syncLosses;
            m_locked = false;
            continue;
        }
        packet(&m_input[at]);
        at += kTsPacket;
    }
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(at));
}

void TsFramer::endFrame() {
    closeFrame();
}

void TsFramer::finish() {
    closeFrame();
    m_stats.dropped += m_held.size() / kTsPacket;
    m_held.clear();
    m_input.clear();
    m_locked = false;
    m_pmtPid = -1;
    m_videoPid = -1;
    std::fill(m_cc.begin(), m_cc.end(), -1);
}

void TsFramer::packet(const uint8_t* p) {
    const uint16_t pid = tsPid(p);
    if (pid == kPidNull)
        return;
    const bool damaged = (p[1] & 0x80) != 0; // transport_error_indicator
    if (!damaged) {
        checkContinuity(p);
        if (pid == kPidPat)
            parsePat(p);
        else if (pid == m_pmtPid)
            parsePmt(p);
    }
    if (pid != m_videoPid) {
        hold(p);
        return;
    }
    if (tsPayloadStart(p) || m_frameBytes >= kMaxFrameBytes) {
        startFrame(p);
    } else if (!m_inFrame) {
        ++m_stats.dropped;
        return;
    }
    flushHeld();
    m_sink.addPacket(p);
    m_frameBytes += kTsPacket;
    ++m_stats.packets;
}

void TsFramer::checkContinuity(const uint8_t* p) {
    if (!tsHasPayload(p))
        return;
    const uint16_t pid = tsPid(p);
    const int cc = static_cast<int>(tsContinuity(p));
    const bool discontinuity = tsHasAdaptation(p) && p[4] > 0 && (p[5] & 0x80) != 0;
    const int last = m_cc[pid];
    // A repeated counter is an allowed duplicate packet.
    if (last >= 0 && !discontinuity && cc != last && cc != ((last + 1) & 0x0F))
        ++m_stats.ccErrors;
    m_cc[pid] = static_cast<int8_t>(cc);
}

void TsFramer::parsePat(const uint8_t* p) {
    size_t len = 0;
    const uint8_t* s = sectionIn(p, len);
    if (!s || s[0] != 0x00)
        return;
    // Programs from byte 8 to the CRC; the first real program (not the
    // network PID of program 0) is taken.
    for (size_t at = 8; at + 4 <= len - 4; at += 4) {
        const unsigned program = static_cast<unsigned>(s[at] << 8 | s[at + 1]);
        if (program == 0)
            continue;
        const int pmt = (s[at + 2] & 0x1F) << 8 | s[at + 3];
        if (pmt != m_pmtPid) {
            m_pmtPid = pmt;
            m_videoPid = -1;
        }
        return;
    }
}

void TsFramer::parsePmt(const uint8_t* p) {
    size_t len = 0;
    const uint8_t* s = sectionIn(p, len);
    if (!s || s[0] != 0x02)
        return;
    size_t at = 12 + (static_cast<size_t>(s[10] & 0x0F) << 8 | s[11]); // behind program_info
    int first = -1, video = -1, firstType = -1, videoType = -1;
    while (at + 5 <= len - 4) {
        const int pid = (s[at + 1] & 0x1F) << 8 | s[at + 2];
        if (first < 0) {
            first = pid;
            firstType = s[at];
        }
        if (video < 0 && isVideoStreamType(s[at])) {
            video = pid;
            videoType = s[at];
        }
        at += 5 + (static_cast<size_t>(s[at + 3] & 0x0F) << 8 | s[at + 4]);
    }
    // Without video, the first stream sets the frame boundaries.
    const int chosen = video >= 0 ? video : first;
    if (chosen >= 0)
        m_videoType = video >= 0 ? videoType : firstType;
    if (chosen >= 0 && chosen != m_videoPid) {
        closeFrame();
        m_videoPid = chosen;
        dropHeldOf(chosen);
    }
}

void TsFramer::startFrame(const uint8_t* p) {
    closeFrame();
    const bool key = tsRandomAccess(p);
    m_sink.beginFrame(key);
    m_inFrame = true;
    m_frameBytes = 0;
    ++m_stats.frames;
    if (key)
        ++m_stats.keyFrames;
}

void TsFramer::hold(const uint8_t* p) {
    if (m_held.size() >= kMaxHeld * kTsPacket) {
        if (m_inFrame) {
            flushHeld();
        } else {
            m_stats.dropped += m_held.size() / kTsPacket;
            m_held.clear();
        }
    }
    m_held.insert(m_held.end(), p, p + kTsPacket);
}

// Video held while its PID was unknown is the tail of a frame that was
// never passed on.
void TsFramer::dropHeldOf(int pid) {
    size_t kept = 0;
    for (size_t at = 0; at < m_held.size(); at += kTsPacket) {
        if (tsPid(&m_held[at]) == pid) {
            ++m_stats.dropped;
            continue;
        }
        if (kept != at)
            std::copy(m_held.begin() + static_cast<std::ptrdiff_t>(at),
                      m_held.begin() + static_cast<std::ptrdiff_t>(at + kTsPacket),
                      m_held.begin() + static_cast<std::ptrdiff_t>(kept));
        kept += kTsPacket;
    }
    m_held.resize(kept);
}

void TsFramer::flushHeld() {
    for (size_t at = 0; at < m_held.size(); at += kTsPacket) {
        m_sink.addPacket(&m_held[at]);
        m_frameBytes += kTsPacket;
        ++m_stats.packets;
    }
    m_held.clear();
}

void TsFramer::closeFrame() {
    if (!m_inFrame)
        return;
    m_sink.endFrame();
    m_inFrame = false;
}

} // namespace LiveRelay
