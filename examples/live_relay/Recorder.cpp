/*
 * Copies media packets into a byte ring and writes that ring to a file that may take only part of
 * it at a time. Put appends and drains, a message from the file resumes the draining, and stop
 * leaves the media buffer before it waits for the rest. m_lock guards the ring and the counters.
 */
#include "Recorder.h"

#include "MediaFeed.h"
#include "Say.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaPacket.h>
#include <Quorix/CNFile.h>
#include <Quorix/Types.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace LiveRelay {

namespace {
// About 30 s of a 8 Mbit/s stream.
constexpr size_t kQueueBytes = 32u << 20;
// How long stop() waits for the file to take the rest.
constexpr auto kStopWait = std::chrono::seconds(20);
} // namespace

Recorder::Recorder(Darazad::Quorix::CMediaBuffer& buffer, std::string path)
    : m_buffer(buffer), m_path(std::move(path)), m_events(*this), m_ring(kQueueBytes) {}

Recorder::~Recorder() = default;

bool Recorder::start() {
    m_file = Darazad::Quorix::CNFile::Open(m_events.GetID(), m_path.c_str(), "wb");
    if (!m_file) {
        say("cannot record into %s", m_path.c_str());
        return false;
    }
    m_buffer.AddLevel2Buffer(this);
    say("recording into %s", m_path.c_str());
    return true;
}

void Recorder::stop() {
    if (m_file) {
        m_buffer.DelLevel2Buffer(this); // no Put once it returns
        std::unique_lock<std::mutex> l(m_lock);
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        drain(l);
        // Each wait is ended by the notify in drain, which also runs after a failure. Bytes still
        // queued at the deadline are counted as lost.
        while (m_queued > 0 && !m_failed &&
               m_space.wait_until(l, deadline) != std::cv_status::timeout)
            drain(l);
        m_lost += m_queued;
        m_queued = 0;
        m_file->Close(); // writes every byte it took
        m_file = nullptr;
    }
    // Runs after the lock is released, because a message still being handled needs it in
    // onFileMessage.
    m_events.closeAndWait();
}

std::string Recorder::describe() {
    std::lock_guard<std::mutex> l(m_lock);
    return "recorded " + std::to_string(m_written) + " bytes, lost " + std::to_string(m_lost) +
           (m_failed ? ", the file failed" : "");
}

int Recorder::Put(Darazad::Quorix::CMediaPacket* packet, int len, int mark, int level) {
    const bool frameStart = m_frameStart;
    // Updated before any return, so frame boundaries stay right across packets that are skipped.
    m_frameStart = mark == 1;
    if (!packet || len <= 0)
        return 0;
    std::unique_lock<std::mutex> l(m_lock);
    if (!m_recording) {
        if (!frameStart || (level & 0xFFFFFF) != MediaFeed::kKeyLevel)
            return 0;
        m_recording = true;
    }
    const size_t n = static_cast<size_t>(len);
    // A packet that does not fit is dropped whole, never cut.
    if (m_failed || n > m_ring.size() - m_queued) {
        m_lost += n; // never wait here: the clients wait behind this call
        return 0;
    }
    const char* data = packet->GetData();
    // The copy may wrap. In a ring of 10 with head 7 and 2 bytes queued, tail is 9; a packet of 4
    // puts 1 byte there and 3 at the front.
    const size_t tail = (m_head + m_queued) % m_ring.size();
    const size_t first = std::min(n, m_ring.size() - tail);
    memcpy(&m_ring[tail], data, first);
    memcpy(&m_ring[0], data + first, n - first);
    m_queued += n;
    drain(l);
    return 0;
}

// The caller must hold m_lock; the parameter is a reminder of that.
void Recorder::drain(std::unique_lock<std::mutex>&) {
    while (m_queued > 0 && m_file && !m_failed) {
        // Write needs contiguous bytes, so a wrapped queue takes two rounds.
        const size_t run = std::min(m_queued, m_ring.size() - m_head);
        const int n = m_file->Write(&m_ring[m_head], static_cast<uint32_t>(run));
        if (n < 0) {
            m_failed = true;
            break;
        }
        if (n == 0)
            break; // message 6 follows
        m_head = (m_head + static_cast<size_t>(n)) % m_ring.size();
        m_queued -= static_cast<size_t>(n);
        m_written += static_cast<uint64_t>(n);
    }
    m_space.notify_all();
}

void Recorder::onFileMessage(unsigned int type) {
    std::unique_lock<std::mutex> l(m_lock);
    if (type == Darazad::Quorix::MSG_FILE_ERROR && !m_failed) {
        m_failed = true;
        say("recording into %s failed", m_path.c_str());
    }
    drain(l);
}

int Recorder::FileEvents::handle_message(long, unsigned int type, long) {
    m_recorder.onFileMessage(type);
    return 0;
}

} // namespace LiveRelay
