#pragma once

#include "ClosingHandler.h"

#include <Quorix/CLevel2Buffer_IF.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Darazad {
namespace Quorix {
class CMediaBuffer;
class CNFile;
} // namespace Quorix
} // namespace Darazad

namespace LiveRelay {

// Records the relayed stream into a file through CNFile (--record FILE). As
// a second-level buffer of the media buffer it sees every packet as it
// arrives; the file starts at the first key frame, so it holds exactly what
// a client that joined then receives. Packets are copied into a queue of
// its own and handed to the file as fast as the file takes them, without
// ever waiting for the disk, so a slow disk never holds back the clients; a
// queue that overflows loses bytes and says so. Needs the file threads.
class Recorder : public Darazad::Quorix::CLevel2Buffer_IF {
public:
    Recorder(Darazad::Quorix::CMediaBuffer& buffer, std::string path);
    ~Recorder() override;

    // Opens the file and joins the media buffer; false (reported) when the
    // file cannot be opened.
    bool start();
    // Leaves the media buffer, writes what is queued and closes the file.
    // Call it from outside the reactor, before the thread pool goes.
    void stop();
    std::string describe();

    int Put(Darazad::Quorix::CMediaPacket* packet, int len, int mark, int level) override;

private:
    // Receives the file's messages: space again (6), failure (8).
    class FileEvents : public ClosingHandler {
    public:
        explicit FileEvents(Recorder& recorder) : m_recorder(recorder) {}
        int handle_message(long sender, unsigned int type, long attach) override;

    private:
        Recorder& m_recorder;
    };

    void drain(std::unique_lock<std::mutex>& lock);
    void onFileMessage(unsigned int type);

    Darazad::Quorix::CMediaBuffer& m_buffer;
    const std::string m_path;
    FileEvents m_events;
    std::mutex m_lock;
    std::condition_variable m_space;
    Darazad::Quorix::CNFile* m_file = nullptr;
    std::vector<char> m_ring; // queued bytes, m_head .. m_head + m_queued
    size_t m_head = 0;
    size_t m_queued = 0;
    bool m_recording = false;  // since the first key frame
    bool m_frameStart = true;  // the next packet begins a frame
    bool m_failed = false;
    uint64_t m_written = 0;
    uint64_t m_lost = 0;
};

} // namespace LiveRelay
