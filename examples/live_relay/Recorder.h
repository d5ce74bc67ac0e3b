#pragma once

#include <Quorix/CLevel2Buffer_IF.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LiveRelay {

class Stream;

// Records a stream into a file (--record FILE, the stream "live"). As a
// second-level buffer of the stream's media buffer it sees every packet as
// it arrives; the file starts at the first key frame, so it holds exactly
// what a client that joined then receives, and follows the stream across
// publishers (attach() again when the stream is made anew). Packets are
// copied into a queue of its own, and a writer thread of its own writes
// whole frames only: the file always ends at a frame boundary, so a reader
// of the file while the relay runs sees whole packets, and a publisher's
// last frame is in the file as soon as it has left. A slow disk never holds
// back the clients: a frame that does not fit into the full queue is lost
// whole, and the loss is counted.
class Recorder : public Darazad::Quorix::CLevel2Buffer_IF {
public:
    explicit Recorder(std::string path);
    ~Recorder() override;

    // Opens the file and starts the writer; false (reported) when the file
    // cannot be opened.
    bool start();
    // Records `stream` from now on (from its next key frame when nothing
    // was recorded yet), leaving the stream recorded before.
    void attach(const std::shared_ptr<Stream>& stream);
    // Stops recording `stream`, if it is the one recorded.
    void detach(const std::shared_ptr<Stream>& stream);
    // Leaves the stream, writes what is queued and closes the file.
    void stop();
    std::string describe();

    int Put(Darazad::Quorix::CMediaPacket* packet, int len, int mark, int level) override;

private:
    void writeFrames();

    const std::string m_path;
    int m_fd = -1;
    std::thread m_writer;
    std::shared_ptr<Stream> m_stream; // being recorded; changed outside its buffer's rounds

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<char> m_ring; // queued bytes, m_head .. m_head + m_queued
    size_t m_head = 0;
    size_t m_queued = 0;
    size_t m_complete = 0;    // of m_queued, whole frames: the writer's to take
    bool m_recording = false; // since the first key frame
    bool m_frameStart = true; // the next packet begins a frame
    bool m_losing = false;    // the frame being put did not fit
    bool m_failed = false;
    bool m_stopping = false;
    uint64_t m_written = 0;
    uint64_t m_lost = 0;
};

} // namespace LiveRelay
