/*
 * Writes a stream into a file through a ring of bytes, so that the thread delivering packets does
 * not wait for the disk. Put copies packets in behind the queued bytes, and the writer thread
 * takes them out from m_head on. m_queued counts all bytes held, m_complete those up to the last
 * frame end, and only the latter are written. Both threads share these counts under m_lock.
 */
#include "Recorder.h"

#include "MediaFeed.h"
#include "Say.h"
#include "Stream.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaPacket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace LiveRelay {

namespace {
// About 30 s of a 8 Mbit/s stream.
constexpr size_t kQueueBytes = 32u << 20;
} // namespace

Recorder::Recorder(std::string path) : m_path(std::move(path)), m_ring(kQueueBytes) {}

Recorder::~Recorder() = default;

bool Recorder::start() {
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        sayError("cannot record into %s: %s", m_path.c_str(), std::strerror(errno));
        return false;
    }
    // Started only once the file is open, because the writer uses m_fd without a check. After a
    // failed open there is no thread, and stop() returns early.
    m_writer = std::thread([this] { writeFrames(); });
    say("recording into %s", m_path.c_str());
    return true;
}

void Recorder::attach(const std::shared_ptr<Stream>& stream) {
    if (m_stream)
        m_stream->buffer().DelLevel2Buffer(this);
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_frameStart = true; // a new stream's buffer starts with a frame
        m_losing = false;
    }
    m_stream = stream;
    m_stream->buffer().AddLevel2Buffer(this);
}

void Recorder::detach(const std::shared_ptr<Stream>& stream) {
    if (!m_stream || m_stream != stream)
        return;
    m_stream->buffer().DelLevel2Buffer(this); // no Put once it returns
    m_stream.reset();
}

// The order matters: detaching ends the calls to Put, the writer then empties the ring, and the
// file is closed only after the join, when no write can be running.
void Recorder::stop() {
    if (m_stream)
        detach(m_stream);
    if (!m_writer.joinable())
        return;
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stopping = true;
        m_lost += m_queued - m_complete; // a frame without its end
        m_queued = m_complete;
    }
    m_ready.notify_all();
    m_writer.join();
    ::close(m_fd);
    m_fd = -1;
}

std::string Recorder::describe() {
    std::lock_guard<std::mutex> l(m_lock);
    return "recorded " + std::to_string(m_written) + " bytes, lost " + std::to_string(m_lost) +
           (m_failed ? ", the file failed" : "");
}

int Recorder::Put(Darazad::Quorix::CMediaPacket* packet, int len, int mark, int level) {
    std::unique_lock<std::mutex> l(m_lock);
    const bool frameStart = m_frameStart;
    m_frameStart = mark == 1;
    if (!packet || len <= 0)
        return 0;
    if (!m_recording) {
        // Until the first key frame, packets are skipped without being counted as lost.
        if (!frameStart || (level & 0xFFFFFF) != MediaFeed::kKeyLevel)
            return 0;
        m_recording = true;
    }
    if (frameStart)
        m_losing = false;
    const size_t n = static_cast<size_t>(len);
    if (m_failed || m_losing || n > m_ring.size() - m_queued) {
        // Never wait here: the clients wait behind this call. The frame goes
        // whole, or not at all.
        if (!m_losing && !m_failed) {
            // The earlier packets of this frame are taken back out of the ring, so no partial
            // frame reaches the file.
            m_lost += m_queued - m_complete;
            m_queued = m_complete;
        }
        m_losing = !m_frameStart;
        m_lost += n;
        return 0;
    }
    const char* data = packet->GetData();
    // With a ring of 100, m_head 90 and m_queued 5, tail is 95: a packet of 12 puts 5 bytes there
    // and 7 at the start.
    const size_t tail = (m_head + m_queued) % m_ring.size();
    const size_t first = std::min(n, m_ring.size() - tail);
    memcpy(&m_ring[tail], data, first);
    memcpy(&m_ring[0], data + first, n - first);
    m_queued += n;
    if (mark == 1) {
        m_complete = m_queued;
        l.unlock();
        m_ready.notify_one();
    }
    return 0;
}

// The writer thread: whole frames, as they complete.
void Recorder::writeFrames() {
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        m_ready.wait(l, [&] { return m_complete > 0 || m_stopping; });
        if (m_complete == 0)
            return; // stopping, everything written
        // Put only appends behind the queued bytes: these stay as they are.
        // One call for all of them, also where they wrap round the ring.
        const size_t first = std::min(m_complete, m_ring.size() - m_head);
        iovec parts[2] = {{&m_ring[m_head], first}, {&m_ring[0], m_complete - first}};
        l.unlock();
        // Written without the lock, so Put can go on meanwhile. errno is saved next, before
        // locking can change it.
        const ssize_t n = m_failed ? -1 : ::writev(m_fd, parts, parts[1].iov_len ? 2 : 1);
        const int err = errno;
        l.lock();
        if (n <= 0) {
            if (!m_failed)
                sayError("recording into %s failed: %s", m_path.c_str(), std::strerror(err));
            m_failed = true;
            m_lost += m_queued;
            // Put queues nothing more once m_failed is set, so the writer just waits for stop().
            m_queued = m_complete = 0;
            continue;
        }
        const size_t w = static_cast<size_t>(n);
        // A short write is no error: the rest stays in m_complete and goes out on the next round.
        m_head = (m_head + w) % m_ring.size();
        m_queued -= w;
        m_complete -= w;
        m_written += w;
    }
}

} // namespace LiveRelay
