/*
 * Plays one MPEG-TS file as the default stream. start() checks and opens the file, publishes the
 * stream, and hands both to a FilePlayer that feeds the stream's input. The stream is given back
 * once, by the player's callback or by stop(), whichever comes first; m_lock guards that step.
 * stop() must end the player before it closes the file, because the player works on it by
 * reference.
 */
#include "FileIngest.h"

#include "FilePlayer.h"
#include "Options.h"
#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"
#include "TsFramer.h"

#include <Quorix/CNFile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace LiveRelay {

namespace {

// How much of a file is read at start to find a video frame in it.
constexpr size_t kCheckBytes = 4u << 20;

// Ignores what the packets hold and counts completed frames, so the framer alone decides what a
// frame is.
class FrameCount : public TsFrameSink {
public:
    void beginFrame(bool) override {}
    void addPacket(const uint8_t*) override {}
    void endFrame() override { ++frames; }
    uint64_t frames = 0;
};

// Why `path` cannot be played, or empty.
std::string unplayable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    std::ifstream in(path, std::ios::binary);
    // A failed stream open need not set errno, and the text for 0 would read like a success.
    if (!in)
        return std::strerror(errno ? errno : EACCES);
    std::vector<char> head(kCheckBytes);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    FrameCount count;
    TsFramer framer(count);
    // A file shorter than the buffer ends the read early, so gcount() gives the real length; the
    // rest of the buffer is zeros and must not be fed.
    framer.feed(reinterpret_cast<const uint8_t*>(head.data()), static_cast<size_t>(in.gcount()));
    framer.finish();
    return count.frames > 0 ? std::string() : "no MPEG-TS video frames in it (its first 4 MiB)";
}

} // namespace

FileIngest::FileIngest(StreamRegistry& streams, const Options& options)
    : m_streams(streams), m_path(options.ingestFile), m_loop(options.loop), m_rate(options.ingestRate),
      m_headStartUs(static_cast<int64_t>(options.ingestHeadStartMs) * 1000) {}

FileIngest::~FileIngest() = default;

bool FileIngest::start() {
    // Checked before publishing, so that an unplayable file never makes the stream appear.
    const std::string why = unplayable(m_path);
    if (!why.empty()) {
        sayError("cannot play %s: %s", m_path.c_str(), why.c_str());
        return false;
    }
    m_file = Darazad::Quorix::CNFile::Open(GetID(), m_path.c_str(), "rb");
    if (!m_file) {
        sayError("cannot open %s", m_path.c_str());
        return false;
    }
    std::string refused;
    // When this or a later step fails, what was opened before stays set, and stop() releases it.
    m_stream = m_streams.publish(kDefaultStream, refused);
    if (!m_stream) {
        sayError("cannot publish %s: %s", m_path.c_str(), refused.c_str());
        return false;
    }
    m_player = std::make_unique<FilePlayer>(m_stream->input(), *m_file, m_path, m_loop, [this] { ended(); });
    return m_player->play(m_rate, m_headStartUs);
}

void FileIngest::stop() {
    if (m_player)
        m_player->end(); // no read of the file once it returns
    if (m_file) {
        m_file->Close();
        m_file = nullptr;
    }
    closeAndWait();
    // Does nothing if the player's callback has already given the stream back.
    ended();
}

void FileIngest::ended() {
    // The player's callback and stop() may come here at the same time; the second finds m_stream
    // empty, so the stream is unpublished once.
    std::lock_guard<std::mutex> l(m_lock);
    if (m_stream)
        m_streams.unpublish(m_stream);
    m_stream.reset();
}

std::string FileIngest::describe() const {
    char rate[32];
    // %g drops trailing zeros: a rate of 1.5 shows as 1.5, where std::to_string would give
    // 1.500000.
    std::snprintf(rate, sizeof rate, "%g", m_rate);
    return "MPEG-TS file " + m_path + " at its own pace, rate " + rate + (m_loop ? ", in a loop" : "") +
           (m_headStartUs > 0 ? ", head start " + std::to_string(m_headStartUs / 1000) + " ms" : "");
}

} // namespace LiveRelay
