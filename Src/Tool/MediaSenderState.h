#pragma once

#include <Quorix/CMediaStreamSender.h>

#include "Tool/CFrame.h"

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

class CMediaBuffer;
class CSock;

// State of a media stream sender. The cursor (position, link, current frame,
// packet index and offset, remaining bytes) is shared with the media buffer,
// which reads and moves it under its lock.
struct SMediaSenderState {
    static constexpr int kOtherDataSize = 4096;
    static constexpr uint8_t kAllChannels = 0xFF;

    // Cursor.
    bool started = false; // started at a key frame since added to a buffer
    int64_t position = 0; // stream bytes written or skipped
    CMediaStreamSender* next = nullptr;
    CSock* stream = nullptr;
    unsigned int kind = 0;
    std::atomic<long> exception_receiver{0};
    CFrame* current = nullptr;
    uint32_t index = 0; // packet being written
    int64_t offset = 0; // bytes of that packet written
    int64_t remaining = 0;
    std::atomic<CMediaBuffer*> buffer{nullptr}; // the buffer whose list holds the sender

    Ostra::CMutex other_lock;
    char other[kOtherDataSize];
    int other_len = 0;

    int would_block = 0;
    // A TLS write of the current frame would block: OpenSSL holds its record,
    // so the frame is repeated first, before other data or another frame.
    bool tls_retry = false;
    uint64_t first_would_block = 0; // us; 0: none
    std::atomic<uint64_t> send_timeout{4294967295u}; // s
    std::atomic<uint8_t> send_mask{kAllChannels};
    std::atomic<bool> start_at_held{false};
    uint8_t key_wait = 0;

    Ostra::CMutex proc_lock;
    CMediaStreamSender::SendProc proc;

    // Moves the sender to `frame`, keeping the frames' sender counts.
    void SetCurrent(CFrame* frame) {
        if (current == frame)
            return;
        if (current)
            --current->m_senders;
        current = frame;
        if (frame)
            ++frame->m_senders;
    }

    // Starts the sender at `frame`, whose stream offset is `start`. Every
    // other channel waits for a key frame of its own.
    void Start(CFrame* frame, int64_t start) {
        started = true;
        position = start;
        SetCurrent(frame);
        index = 0;
        offset = 0;
        remaining = frame->m_bytes;
        key_wait = static_cast<uint8_t>(kAllChannels & ~frame->ChannelBit());
    }

    // Takes the sender off its frames as if it had never been added: what
    // it wrote of its current frame leaves that frame's sending count.
    void ResetCursor() {
        if (current)
            current->m_sending -= current->m_bytes - remaining;
        SetCurrent(nullptr);
        tls_retry = false;
        started = false;
        position = 0;
        next = nullptr;
        index = 0;
        offset = 0;
        remaining = 0;
        key_wait = 0;
        would_block = 0;
        first_would_block = 0;
        buffer.store(nullptr);
    }
};

} // namespace Quorix
} // namespace Darazad
