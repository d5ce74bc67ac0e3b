/*
 * Plays a recorded file into the relay input: start() opens it under this handler's identifier and
 * hands it to a player, and stop() ends the player before closing the file.
 */
#include "FileIngest.h"

#include "FilePlayer.h"
#include "Options.h"
#include "Say.h"

#include <Quorix/CNFile.h>

#include <cstdio>

namespace LiveRelay {

// The head start is widened to 64 bits before scaling, so 1500 ms becomes 1500000 us.
FileIngest::FileIngest(RelayInput& input, const Options& options)
    : m_input(input), m_path(options.ingestFile), m_loop(options.loop), m_rate(options.ingestRate),
      m_headStartUs(static_cast<int64_t>(options.ingestHeadStartMs) * 1000) {}

FileIngest::~FileIngest() = default;

bool FileIngest::start() {
    m_file = Darazad::Quorix::CNFile::Open(GetID(), m_path.c_str(), "rb");
    if (!m_file) {
        say("cannot open %s", m_path.c_str());
        return false;
    }
    m_player = std::make_unique<FilePlayer>(m_input, *m_file, m_path, m_loop);
    // A false result leaves the file open until stop() closes it.
    return m_player->play(m_rate, m_headStartUs);
}

void FileIngest::stop() {
    // Null when start() could not open the file.
    if (m_player)
        m_player->end(); // no read of the file once it returns
    if (m_file) {
        m_file->Close();
        m_file = nullptr;
    }
    closeAndWait();
}

std::string FileIngest::describe() const {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", m_rate);
    return "MPEG-TS file " + m_path + " at its own pace, rate " + rate + (m_loop ? ", in a loop" : "") +
           (m_headStartUs > 0 ? ", head start " + std::to_string(m_headStartUs / 1000) + " ms" : "");
}

} // namespace LiveRelay
