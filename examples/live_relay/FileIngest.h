#pragma once

#include "Source.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Darazad {
namespace Quorix {
class CNFile;
}
} // namespace Darazad

namespace LiveRelay {

class FilePlayer;
class Stream;
class StreamRegistry;
struct Options;

// The source of --ingest-file: a recorded MPEG-TS file, read through CNFile
// on the file threads and played at the pace of its own timestamps (times
// the rate, after an optional head start), once or in a loop, as the stream
// "live" (which its viewers keep for the grace period after the end). A
// file that is no MPEG-TS with video (or cannot be read) fails the start.
// The handler of the source receives the file's messages; the player runs
// on the paced receiver threads.
class FileIngest : public Source {
public:
    FileIngest(StreamRegistry& streams, const Options& options);
    ~FileIngest() override;

    bool start() override;
    void stop() override;
    std::string describe() const override;

private:
    // The player reached the end of the file (no loop).
    void ended();

    StreamRegistry& m_streams;
    const std::string m_path;
    const bool m_loop;
    const double m_rate;
    const int64_t m_headStartUs;
    Darazad::Quorix::CNFile* m_file = nullptr;
    std::unique_ptr<FilePlayer> m_player;
    std::mutex m_lock;                // the end of the file and stop() may overlap
    std::shared_ptr<Stream> m_stream; // while playing
};

} // namespace LiveRelay
