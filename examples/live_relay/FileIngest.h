#pragma once

#include "Source.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Darazad {
namespace Quorix {
class CNFile;
}
} // namespace Darazad

namespace LiveRelay {

class FilePlayer;
class RelayInput;
struct Options;

// The source of --ingest-file: a recorded MPEG-TS file, read through CNFile
// on the file threads and played at the pace of its own timestamps (times
// the rate, after an optional head start), once or in a loop. The handler
// of the source receives the file's messages; the player runs on the paced
// receiver threads.
class FileIngest : public Source {
public:
    FileIngest(RelayInput& input, const Options& options);
    ~FileIngest() override;

    bool start() override;
    void stop() override;
    std::string describe() const override;

private:
    RelayInput& m_input;
    const std::string m_path;
    const bool m_loop;
    const double m_rate;
    const int64_t m_headStartUs;
    Darazad::Quorix::CNFile* m_file = nullptr;
    std::unique_ptr<FilePlayer> m_player;
};

} // namespace LiveRelay
