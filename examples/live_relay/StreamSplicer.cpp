/*
 * Buffers one frame at a time and, once it ends, rewrites its packets in place and passes them to
 * the next sink. beginFrame, addPacket and endFrame fill the buffer; endFrame then drops the frame
 * or runs emit, which does the rewriting. rejoin() merely sets a flag: the clock shift is worked
 * out when the next key frame ends, and it applies to the frames that follow until another splice.
 */
#include "StreamSplicer.h"

#include "TsPacket.h"

#include <algorithm>

namespace LiveRelay {

namespace {

// A step between frames larger than this is a jump, not a frame duration.
constexpr uint64_t kMaxStep = 90000 / 5;

// The section's version_number, bits 1 to 5 of its sixth byte.
unsigned sectionVersion(const uint8_t* s) { return (s[5] >> 1) & 0x1F; }

// The mask 0xC1 keeps the bits around the version. The CRC covers the version byte, so it is
// computed after that byte is written.
void setSectionVersion(uint8_t* s, size_t len, unsigned version) {
    s[5] = static_cast<uint8_t>((s[5] & 0xC1) | ((version & 0x1F) << 1));
    const uint32_t crc = crc32Mpeg(s, len - 4);
    s[len - 4] = static_cast<uint8_t>(crc >> 24);
    s[len - 3] = static_cast<uint8_t>(crc >> 16);
    s[len - 2] = static_cast<uint8_t>(crc >> 8);
    s[len - 1] = static_cast<uint8_t>(crc);
}

} // namespace

StreamSplicer::StreamSplicer(TsFrameSink& out) : m_out(out), m_flagDiscontinuity(8192, false) {}

void StreamSplicer::rejoin() {
    if (m_sentAny)
        m_rejoining = true;
}

void StreamSplicer::beginFrame(bool key) {
    m_frame.clear();
    m_open = true;
    m_key = key;
}

void StreamSplicer::addPacket(const uint8_t* packet) {
    if (m_open)
        m_frame.insert(m_frame.end(), packet, packet + kTsPacket);
}

void StreamSplicer::endFrame() {
    if (!m_open)
        return;
    m_open = false;
    if (m_rejoining && !m_key) {
        ++m_skipped;
        return;
    }
    emit();
}

void StreamSplicer::emit() {
    const int videoPid = m_framer ? m_framer->videoPid() : -1;
    uint64_t dts = 0;
    bool haveDts = false;
    for (size_t at = 0; at < m_frame.size() && !haveDts; at += kTsPacket)
        haveDts = tsPid(&m_frame[at]) == videoPid && tsPesTime(&m_frame[at], dts);
    if (m_rejoining) {
        m_rejoining = false;
        ++m_splices;
        // Adding the wrap first keeps the unsigned subtraction from going below zero. With
        // m_lastDts 9000, m_step 3600 and an input DTS of 2000 the shift is 10600, and the frame
        // goes out at 12600.
        if (haveDts)
            m_shift = (m_lastDts + m_step + kTsClockWrap - dts % kTsClockWrap) % kTsClockWrap;
        m_continuity.rejoin();
    }
    m_out.beginFrame(m_key);
    for (size_t at = 0; at < m_frame.size(); at += kTsPacket) {
        uint8_t* p = &m_frame[at];
        const uint16_t pid = tsPid(p);
        if (pid == kPidPat) {
            if (restampTable(p, m_pat))
                std::fill(m_flagDiscontinuity.begin(), m_flagDiscontinuity.end(), true);
            notePmtPid(p);
        } else if (pid == m_pmtPid && restampTable(p, m_pmt)) {
            std::fill(m_flagDiscontinuity.begin(), m_flagDiscontinuity.end(), true);
        }
        // An adaptation field of length zero has no flags byte, so the PID's flag stays pending
        // until a packet has one.
        if (m_flagDiscontinuity[pid] && tsHasAdaptation(p) && p[4] > 0) {
            p[5] |= 0x80;
            m_flagDiscontinuity[pid] = false;
        }
        if (m_shift != 0)
            tsShiftTimes(p, m_shift);
        m_continuity.apply(p);
        m_out.addPacket(p);
    }
    m_out.endFrame();
    if (haveDts) {
        const uint64_t out = (dts + m_shift) % kTsClockWrap;
        // A DTS that steps slightly back wraps to a huge value here and fails the kMaxStep test,
        // leaving m_step as it was.
        const uint64_t step = (out + kTsClockWrap - m_lastDts) % kTsClockWrap;
        if (m_sentAny && step > 0 && step <= kMaxStep)
            m_step = step;
        m_lastDts = out;
        m_sentAny = true;
    }
}

bool StreamSplicer::restampTable(uint8_t* p, Table& table) {
    size_t len = 0;
    const size_t at = tsSectionAt(p, len);
    if (at == 0)
        return false;
    uint8_t* s = p + at;
    std::vector<uint8_t> key(s, s + len - 4);
    // With the version blanked and the CRC left out, the same table compares equal whatever
    // version an input gives it.
    key[5] &= 0xC1;
    bool changed = false;
    if (!table.seen) {
        table.seen = true;
        table.version = sectionVersion(s);
    } else if (key != table.key) {
        table.version = (table.version + 1) & 0x1F;
        changed = true;
    }
    table.key.swap(key);
    if (sectionVersion(s) != table.version)
        setSectionVersion(s, len, table.version);
    return changed;
}

void StreamSplicer::notePmtPid(const uint8_t* p) {
    size_t len = 0;
    const size_t at = tsSectionAt(p, len);
    if (at == 0 || p[at] != 0x00)
        return;
    const uint8_t* s = p + at;
    // The four-byte entries end where the CRC starts: a 16-byte section has one, at byte 8.
    for (size_t i = 8; i + 4 <= len - 4; i += 4) {
        if ((s[i] << 8 | s[i + 1]) == 0)
            continue; // the network PID
        m_pmtPid = (s[i + 2] & 0x1F) << 8 | s[i + 3];
        return;
    }
}

} // namespace LiveRelay
