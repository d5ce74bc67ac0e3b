#include "HlsSegmenter.h"

#include "TsPacket.h"
#include "TsRestamp.h"

#include <cmath>
#include <cstdio>
#include <random>

namespace LiveRelay {

namespace {

// Players start three segments from the live end; a shorter playlist
// makes some start inside it and fail.
constexpr size_t kFirstPlaylistSegments = 3;
// A GOP that grows past this is no segment anyone could fetch: it is let go,
// and the next key frame starts a discontinuity.
constexpr size_t kMaxSegmentBytes = 64u << 20;
// A step between frames larger than this is a jump, not a frame duration.
constexpr uint64_t kMaxStep = 90000 / 5;
// Enough of a key frame's start to hold its parameter sets.
constexpr size_t kFormatBytes = 4096;

std::string newEpoch() {
    std::random_device random;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    return text;
}

uint64_t ticksBetween(uint64_t from, uint64_t to) { return (to + kTsClockWrap - from % kTsClockWrap) % kTsClockWrap; }

} // namespace

HlsSegmenter::HlsSegmenter(unsigned targetMs, unsigned keep)
    : m_targetTicks(static_cast<uint64_t>(targetMs) * 90), m_keep(keep), m_epoch(newEpoch()),
      m_targetSeconds(std::max(1u, (targetMs + 999) / 1000)) {}

void HlsSegmenter::cut() {
    if (m_open)
        closeSegment(m_lastDts + m_step);
    if (m_nextSequence > 0)
        m_nextDiscontinuity = true;
}

void HlsSegmenter::beginFrame(bool key) {
    m_frame.clear();
    m_frameKey = key;
}

void HlsSegmenter::addPacket(const uint8_t* packet) { m_frame.insert(m_frame.end(), packet, packet + kTsPacket); }

void HlsSegmenter::endFrame() {
    if (m_frame.empty())
        return;
    const int videoPid = m_framer ? m_framer->videoPid() : -1;
    const int pmtPid = m_framer ? m_framer->pmtPid() : -1;
    uint64_t dts = 0;
    bool haveDts = false, psiFirst = false, seenPat = false, seenPmt = false, seenVideo = false;
    for (size_t at = 0; at < m_frame.size(); at += kTsPacket) {
        const uint8_t* p = &m_frame[at];
        const int pid = tsPid(p);
        if (pid == kPidPat || pid == pmtPid) {
            (pid == kPidPat ? seenPat : seenPmt) = true;
            notePsi(p);
        }
        if (pid == videoPid && !seenVideo) {
            seenVideo = true;
            psiFirst = seenPat && seenPmt;
        }
        if (!haveDts && pid == videoPid)
            haveDts = tsPesTime(p, dts);
    }
    if (!haveDts)
        dts = m_haveDts ? (m_lastDts + m_step) % kTsClockWrap : 0;
    if (m_haveDts) {
        const uint64_t step = ticksBetween(m_lastDts, dts);
        if (step > 0 && step <= kMaxStep)
            m_step = step;
    }
    m_lastDts = dts;
    m_haveDts = true;

    if (m_frameKey && m_open && ticksBetween(m_startDts, dts) + m_step / 2 >= m_targetTicks)
        closeSegment(dts);
    if (m_frameKey && !m_open) {
        startSegment();
        m_startDts = dts;
        noteFormat();
        if (!psiFirst && !m_pat.empty() && !m_pmt.empty()) {
            // Copies of the newest tables: for a player that follows the
            // stream, repeats of packets it has seen.
            m_open->bytes.insert(m_open->bytes.end(), m_pat.begin(), m_pat.end());
            m_open->bytes.insert(m_open->bytes.end(), m_pmt.begin(), m_pmt.end());
        }
    }
    if (!m_open)
        return; // before the first key frame
    m_open->bytes.insert(m_open->bytes.end(), m_frame.begin(), m_frame.end());
    if (m_open->bytes.size() > kMaxSegmentBytes) {
        m_open.reset();
        m_nextDiscontinuity = true;
    }
}

std::string HlsSegmenter::playlist(const std::string& uriSuffix) const {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_window.empty() || m_window.size() < std::min(m_keep, kFirstPlaylistSegments))
        return std::string();
    const HlsSegment& first = *m_window.front();
    char line[160];
    std::snprintf(line, sizeof line,
                  "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%u\n#EXT-X-MEDIA-SEQUENCE:%llu\n"
                  "#EXT-X-DISCONTINUITY-SEQUENCE:%llu\n#EXT-X-INDEPENDENT-SEGMENTS\n",
                  m_targetSeconds, static_cast<unsigned long long>(first.sequence),
                  static_cast<unsigned long long>(first.discontinuities - (first.discontinuity ? 1 : 0)));
    std::string text = line;
    for (const auto& s : m_window) {
        if (s->discontinuity)
            text += "#EXT-X-DISCONTINUITY\n";
        std::snprintf(line, sizeof line, "#EXTINF:%.3f,\n", s->seconds);
        text += line + s->uri + uriSuffix + "\n";
    }
    return text;
}

std::shared_ptr<const HlsSegment> HlsSegmenter::segment(const std::string& uri) const {
    const std::string prefix = m_epoch + "-";
    if (uri.size() <= prefix.size() + 3 || uri.compare(0, prefix.size(), prefix) != 0 ||
        uri.compare(uri.size() - 3, 3, ".ts") != 0)
        return nullptr;
    const std::string digits = uri.substr(prefix.size(), uri.size() - prefix.size() - 3);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return nullptr;
    const uint64_t sequence = std::stoull(digits);
    std::lock_guard<std::mutex> l(m_lock);
    if (m_window.empty() || sequence < m_window.front()->sequence)
        return nullptr;
    const uint64_t at = sequence - m_window.front()->sequence;
    return at < m_window.size() ? m_window[static_cast<size_t>(at)] : nullptr;
}

unsigned HlsSegmenter::targetSeconds() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_targetSeconds;
}

HlsSegmenter::Figures HlsSegmenter::figures() const {
    std::lock_guard<std::mutex> l(m_lock);
    Figures f;
    f.segments = m_window.size();
    for (const auto& s : m_window)
        f.bytes += s->bytes.size();
    f.made = m_made;
    f.bitrate = m_bitrate;
    f.format = m_format;
    return f;
}

void HlsSegmenter::startSegment() {
    m_open = std::make_unique<HlsSegment>();
    m_open->sequence = m_nextSequence++;
    m_open->discontinuity = m_nextDiscontinuity;
    if (m_nextDiscontinuity)
        ++m_discontinuities;
    m_nextDiscontinuity = false;
    m_open->discontinuities = m_discontinuities;
    const std::string id = m_epoch + "-" + std::to_string(m_open->sequence);
    m_open->uri = id + ".ts";
    m_open->etag = "\"" + id + "\"";
}

void HlsSegmenter::closeSegment(uint64_t endDts) {
    std::shared_ptr<HlsSegment> done(std::move(m_open));
    done->seconds = static_cast<double>(ticksBetween(m_startDts, endDts)) / 90000.0;
    if (done->seconds <= 0)
        done->seconds = static_cast<double>(m_step) / 90000.0;
    const unsigned rounded = static_cast<unsigned>(std::lround(done->seconds));
    std::lock_guard<std::mutex> l(m_lock);
    // Never below what an earlier playlist announced: players take it as the
    // bound of every segment.
    m_targetSeconds = std::max(m_targetSeconds, rounded);
    m_bitrate = static_cast<uint64_t>(static_cast<double>(done->bytes.size()) * 8 / done->seconds);
    ++m_made;
    if (m_keep == 0)
        return;
    m_window.push_back(std::move(done));
    while (m_window.size() > m_keep)
        m_window.pop_front();
}

void HlsSegmenter::notePsi(const uint8_t* packet) {
    std::vector<uint8_t>& into = tsPid(packet) == kPidPat ? m_pat : m_pmt;
    // Only a packet that starts the table (a PAT or PMT fits in one).
    if (tsPayloadStart(packet))
        into.assign(packet, packet + kTsPacket);
}

void HlsSegmenter::noteFormat() {
    const int videoPid = m_framer ? m_framer->videoPid() : -1;
    const int type = m_framer ? m_framer->videoStreamType() : -1;
    std::vector<uint8_t> es;
    for (size_t at = 0; at < m_frame.size() && es.size() < kFormatBytes; at += kTsPacket) {
        const uint8_t* p = &m_frame[at];
        if (tsPid(p) != videoPid)
            continue;
        size_t from = tsPayloadOffset(p);
        if (tsPayloadStart(p) && from + 9 <= kTsPacket && p[from] == 0 && p[from + 1] == 0 && p[from + 2] == 1)
            from += 9 + p[from + 8]; // the PES header
        if (from < kTsPacket)
            es.insert(es.end(), p + from, p + kTsPacket);
    }
    VideoFormat f;
    f.codec = codecOfStreamType(type);
    readPictureSize(type, es.data(), es.size(), f);
    std::lock_guard<std::mutex> l(m_lock);
    m_format = f;
}

} // namespace LiveRelay
