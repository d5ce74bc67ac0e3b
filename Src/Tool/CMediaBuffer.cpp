#include <Quorix/CMediaBuffer.h>

#include "Tool/CFrame.h"
#include "Tool/CSenderHandler.h"
#include "Tool/MediaSenderState.h"

#include <Quorix/CLevel2Buffer_IF.h>
#include <Quorix/CMediaPacket.h>
#include <Quorix/CMediaStreamSender.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>

#include <atomic>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_DEBUG;
using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

constexpr int kChannels = 8;
constexpr int kLowestLevel = 10;
// Emptied frames kept for reuse, so that a steady stream allocates nothing.
constexpr int kSpareFrames = 32;

// The low 24 bits of a level word as a signed number, within 1 to 10.
int effective_level(int level) {
    // The left shift drops the channel byte and the shift back copies the sign bit: 0x02000005
    // gives 5, while 0x02FFFFFF gives -1 and is then raised to 1.
    const int low = static_cast<int>(static_cast<uint32_t>(level) << 8) >> 8;
    return low < 1 ? 1 : (low > kLowestLevel ? kLowestLevel : low);
}

// The top byte of the level word, 0 to 255, so 0x02000005 is channel 2. Put rejects values from
// kChannels up.
unsigned int channel_of(int level) { return static_cast<uint32_t>(level) >> 24; }

} // namespace

struct CMediaBuffer::SState {
    CFrame* frame_header = nullptr;
    CFrame* current = nullptr; // frame receiving packets, last of the list
    CFrame* spare = nullptr;   // emptied frames for reuse, linked by m_next
    int spare_count = 0;
    CMediaStreamSender* sender_header = nullptr;
    CLevel2Buffer_IF* buffer_header = nullptr;
    Ostra::CMutex lock;
    uint64_t total = 0;        // stream offset of the next byte put
    uint64_t byte_discard = 0; // bytes of frames removed from the list
    bool auto_send = false;
    bool send_pending = true;
    bool has_senders = false;
    int min_level[kChannels];
    int frame_count = 0;
    std::atomic<int> valid_frame_count{0};
    uint64_t next_seq = 1;
    // Key frame cache: the newest complete key frame held, the bytes from it
    // to the end of the list, and their bound (0: no cache). Nothing from the
    // held frame on expires or leaves the list.
    uint64_t cache_max = 0;
    CFrame* held = nullptr;
    uint64_t held_bytes = 0;

    SState() {
        for (int& l : min_level)
            l = kLowestLevel;
    }
};

CMediaBuffer::CMediaBuffer() : m_buf(new SState) {
    m_buf->frame_header = m_buf->current = new_frame();
    m_buf->frame_count = 1;
}

CMediaBuffer::~CMediaBuffer() {
    Clear();
    DisableAutoSend();
    // Clear moves listed frames to the spare list, so this list can only be emptied after it.
    for (CFrame* f = m_buf->spare; f;) {
        CFrame* next = f->m_next;
        delete f;
        f = next;
    }
    delete m_buf;
}

int CMediaBuffer::Put(CMediaPacket* packet, int len, int mark, int level) {
    static const char* const kMethod = "Darazad::Quorix::CMediaBuffer::Put";
    Ostra::CGuard g(m_buf->lock);
    SState& b = *m_buf;
    if (packet) {
        const unsigned int channel = channel_of(level);
        if (len < 0 || channel >= kChannels) {
            OSTRA_LOG(LOG_ERROR, "this:%p %s : Put failed! Invalid parameter, packet:%p, len:%d, channel:%u\n",
                      static_cast<void*>(this), kMethod, static_cast<void*>(packet), len, channel);
            packet->Release();
            return -1;
        }
        b.send_pending = false;
        for (CLevel2Buffer_IF** link = &b.buffer_header; *link;) {
            CLevel2Buffer_IF* l2 = *link;
            if (l2->Put(packet, len, mark, level) < 0) {
                *link = l2->m_next;
                l2->m_next = nullptr;
            } else {
                link = &l2->m_next;
            }
        }
        ensure_current();
        const int eff = effective_level(level);
        if (b.current->Put(packet, len, mark, static_cast<int>((static_cast<uint32_t>(level) & 0xFF000000u) |
                                                               static_cast<uint32_t>(eff))) != 0) {
            packet->Release();
            return -1;
        }
        b.total += static_cast<uint64_t>(len);
        if (b.held)
            b.held_bytes += static_cast<uint64_t>(len);
        if (mark == 1) {
            if (b.current->m_bytes == 0) {
                // Nothing to send: a frame without bytes would end every
                // walk along the list, so it is not kept.
                b.current->Reset();
                return 0;
            }
            if (b.min_level[channel] > eff)
                b.min_level[channel] = eff;
            if (b.min_level[channel] == eff)
                b.current->m_key_mask = static_cast<uint8_t>(1u << channel);
            if (b.cache_max)
                hold_key_frame(b.current);
            if (!b.has_senders)
                drop_complete_frames();
            // A round also gives the held frames a new frame to fill.
            if (b.has_senders || b.held)
                b.send_pending = true;
        }
    }
    if (!b.send_pending)
        return 0;
    round(len != 0);
    if (!b.current) {
        ensure_current();
    } else if (packet) {
        CFrame* f = new_frame();
        b.current->m_next = f;
        b.current = f;
        ++b.frame_count;
    }
    check_valid_frames();
    rebuild_frame_list();
    return 0;
}

// The info joins the frame now being filled, so it must arrive before that frame's packet with
// mark 1; later it would land on the next frame.
int CMediaBuffer::PutFrameInfo(CMediaPacket* info, int len) {
    if (!info || len < 1) {
        OSTRA_LOG(LOG_WARN, "%s : PutFrameInfo failed! Invalid parameter, frameinfo:%p, len:%d\n",
                  "Darazad::Quorix::CMediaBuffer::PutFrameInfo", static_cast<void*>(info), len);
        return -1;
    }
    Ostra::CGuard g(m_buf->lock);
    ensure_current();
    m_buf->current->PutInfo(info, len);
    return 0;
}

int CMediaBuffer::AddSender(CMediaStreamSender* sender) {
    static const char* const kMethod = "Darazad::Quorix::CMediaBuffer::AddSender";
    if (!sender) {
        OSTRA_LOG(LOG_WARN, "%s : AddSender failed! Invalid parameter: stream:%p\n", kMethod,
                  static_cast<void*>(sender));
        return -1;
    }
    Ostra::CGuard g(m_buf->lock);
    SMediaSenderState& c = *sender->m_sender;
    CMediaBuffer* none = nullptr;
    if (!c.buffer.compare_exchange_strong(none, this)) {
        // Listed twice it would make the list a loop; in two buffers it would
        // be moved by two locks.
        OSTRA_LOG(LOG_WARN, "%s : AddSender failed! sender:%p is already in media buffer %p\n", kMethod,
                  static_cast<void*>(sender), static_cast<void*>(none));
        return -1;
    }
    c.next = m_buf->sender_header;
    m_buf->sender_header = sender;
    m_buf->has_senders = true;
    if (c.start_at_held.load() && m_buf->held) {
        // Writes what the socket takes now; the rounds do the rest.
        c.Start(m_buf->held, static_cast<int64_t>(m_buf->total - m_buf->held_bytes));
        if (sender->Send(m_buf->current, 0) < 0)
            del_sender(sender);
    }
    return 0;
}

void CMediaBuffer::DelSender(CMediaStreamSender* sender) {
    if (!sender) {
        OSTRA_LOG(LOG_WARN, "%s : DelSender failed! Invalid parameter: stream:%p\n",
                  "Darazad::Quorix::CMediaBuffer::DelSender", static_cast<void*>(sender));
        return;
    }
    Ostra::CGuard g(m_buf->lock);
    del_sender(sender);
}

int CMediaBuffer::AddLevel2Buffer(CLevel2Buffer_IF* buffer) {
    if (!buffer) {
        OSTRA_LOG(LOG_WARN, "%s : AddLevel2Buffer failed! Invalid parameter: stream:%p\n",
                  "Darazad::Quorix::CMediaBuffer::AddLevel2Buffer", static_cast<void*>(buffer));
        return -1;
    }
    Ostra::CGuard g(m_buf->lock);
    for (CLevel2Buffer_IF* l2 = m_buf->buffer_header; l2; l2 = l2->m_next) {
        if (l2 == buffer)
            return 0; // listed twice it would make the list a loop
    }
    buffer->m_next = m_buf->buffer_header;
    m_buf->buffer_header = buffer;
    return 0;
}

void CMediaBuffer::DelLevel2Buffer(CLevel2Buffer_IF* buffer) {
    if (!buffer) {
        OSTRA_LOG(LOG_WARN, "%s : DelLevel2Buffer failed! Invalid parameter: stream:%p\n",
                  "Darazad::Quorix::CMediaBuffer::DelLevel2Buffer", static_cast<void*>(buffer));
        return;
    }
    Ostra::CGuard g(m_buf->lock);
    for (CLevel2Buffer_IF** link = &m_buf->buffer_header; *link; link = &(*link)->m_next) {
        if (*link == buffer) {
            *link = buffer->m_next;
            buffer->m_next = nullptr;
            return;
        }
    }
}

// A second call while auto send is on returns early, so the first period stays in force. The
// handler is called after the lock is released, since do_send takes the same lock.
void CMediaBuffer::EnableAutoSend(uint64_t period_ms) {
    {
        Ostra::CGuard g(m_buf->lock);
        if (m_buf->auto_send)
            return;
        m_buf->auto_send = true;
    }
    CSenderHandler::Add(this, period_ms);
}

void CMediaBuffer::DisableAutoSend() {
    {
        Ostra::CGuard g(m_buf->lock);
        if (!m_buf->auto_send)
            return;
        m_buf->auto_send = false;
    }
    CSenderHandler::Remove(this);
}

// Gives senders another chance to write what did not fit earlier, and ages the frames by one
// round.
void CMediaBuffer::do_send() {
    Ostra::CGuard g(m_buf->lock);
    if (!m_buf->send_pending)
        return;
    round(true);
    ensure_current();
    check_valid_frames();
    rebuild_frame_list();
}

// Stops at the first empty frame. A partly filled last frame counts, and a frame partly sent
// counts in full.
uint64_t CMediaBuffer::GetBufferSize() {
    Ostra::CGuard g(m_buf->lock);
    uint64_t bytes = 0;
    for (CFrame* f = m_buf->frame_header; f && f->m_bytes > 0; f = f->m_next)
        bytes += static_cast<uint64_t>(f->m_bytes);
    return bytes;
}

// The figure from the latest check_valid_frames, so it can lag behind the list.
int CMediaBuffer::GetBufferNum() { return m_buf->valid_frame_count.load(std::memory_order_relaxed); }

void CMediaBuffer::Clear() {
    static const char* const kMethod = "Darazad::Quorix::CMediaBuffer::Clear";
    Ostra::CGuard g(m_buf->lock);
    SState& b = *m_buf;
    if (b.sender_header)
        OSTRA_LOG(LOG_WARN, "this:%p %s:%d %s m_sender_header:%p not null\n", static_cast<void*>(this), __FILE__,
                  __LINE__, kMethod, static_cast<void*>(b.sender_header));
    if (b.buffer_header)
        OSTRA_LOG(LOG_WARN, "this:%p %s:%d %s m_buffer_header:%p not null\n", static_cast<void*>(this), __FILE__,
                  __LINE__, kMethod, static_cast<void*>(b.buffer_header));
    // The senders' cursors point into the frames about to go.
    for (CMediaStreamSender* s = b.sender_header; s;) {
        CMediaStreamSender* next = s->m_sender->next;
        s->m_sender->ResetCursor();
        s = next;
    }
    b.sender_header = nullptr;
    for (CLevel2Buffer_IF* l2 = b.buffer_header; l2;) {
        CLevel2Buffer_IF* next = l2->m_next;
        l2->m_next = nullptr;
        l2 = next;
    }
    b.buffer_header = nullptr;
    while (CFrame* f = b.frame_header) {
        // Only a frame that still holds packets is worth a warning; the empty
        // one every buffer keeps for the next packet is routine.
        OSTRA_LOG(f->m_packet_num > 0 ? LOG_WARN : LOG_DEBUG, "%s:%d %s CMediaBuffer::Clear,m_frame_header:%p\n",
                  __FILE__, __LINE__, kMethod, static_cast<void*>(f));
        b.frame_header = f->m_next;
        --b.frame_count;
        free_frame(f);
    }
    b.current = nullptr;
    b.total = 0;
    b.byte_discard = 0;
    b.held = nullptr;
    b.held_bytes = 0;
}

void CMediaBuffer::SetKeyFrameCache(uint64_t max_bytes) {
    Ostra::CGuard g(m_buf->lock);
    SState& b = *m_buf;
    b.cache_max = max_bytes;
    if (b.held && (max_bytes == 0 || b.held_bytes > max_bytes)) {
        b.held = nullptr;
        if (!b.has_senders)
            drop_complete_frames();
    }
}

// A send round: starts the senders waiting for a key frame, lets every
// sender write, and deletes from the head the frames every started sender
// has passed.
void CMediaBuffer::send_packet() {
    SState& b = *m_buf;
    uint64_t should_discard = b.byte_discard;
    uint64_t min_discard = b.total;
    for (CMediaStreamSender* s = b.sender_header; s;) {
        SMediaSenderState& c = *s->m_sender;
        CMediaStreamSender* next = c.next;
        if (!c.started) {
            if (b.held && c.start_at_held.load(std::memory_order_relaxed)) {
                c.Start(b.held, static_cast<int64_t>(b.total - b.held_bytes));
            } else if (!startable(b.current)) {
                s = next;
                continue;
            } else {
                c.Start(b.current, static_cast<int64_t>(b.total - static_cast<uint64_t>(b.current->m_bytes)));
            }
        }
        const int64_t pos = s->Send(b.current, 0);
        if (pos < 0) {
            del_sender(s);
            if (!b.sender_header)
                return; // the last sender took the frames with it
        } else if (static_cast<uint64_t>(pos) <= min_discard) {
            min_discard = should_discard = static_cast<uint64_t>(pos);
        }
        s = next;
    }
    uint64_t discard = should_discard > b.byte_discard ? should_discard - b.byte_discard : 0;
    while (CFrame* f = b.frame_header) {
        const uint64_t bytes = static_cast<uint64_t>(f->m_bytes);
        if (bytes == 0 || discard == 0 || discard < bytes || f == b.held)
            break;
        b.frame_header = f->m_next;
        discard -= bytes;
        b.byte_discard += bytes;
        --b.frame_count;
        free_frame(f);
    }
    if (!b.frame_header) {
        if (discard != 0)
            OSTRA_LOG(LOG_WARN, "this:%p CMediaBuffer::send_packet, unexcepted result, discard_byte =%I64d \n",
                      static_cast<void*>(this), static_cast<int64_t>(discard));
        b.current = nullptr;
    }
}

// Ages the complete frames; one that nobody is on expires once it has
// outlived its level.
void CMediaBuffer::remark_all_frames() {
    SState& b = *m_buf;
    for (CFrame* f = b.frame_header; f && f->m_bytes > 0; f = f->m_next) {
        if (!f->m_marked)
            continue;
        ++f->m_age;
        if (f->Level() <= kLowestLevel - f->m_age / 10 || f->m_senders > 0 || held(f))
            continue;
        f->m_marked = 0;
        f->m_age = CFrame::kExpiredAge;
        // The frame leaves the list in this round, before any sender walks
        // past it: the senders behind it pass it now, and its channel waits
        // for a key frame.
        for (CMediaStreamSender* s = b.sender_header; s; s = s->m_sender->next) {
            SMediaSenderState& c = *s->m_sender;
            if (c.started && c.current && c.current->m_seq < f->m_seq) {
                c.position += f->m_bytes;
                c.key_wait = static_cast<uint8_t>(c.key_wait | f->ChannelBit());
            }
        }
    }
}

// Deletes the expired frames.
void CMediaBuffer::rebuild_frame_list() {
    SState& b = *m_buf;
    for (CFrame** link = &b.frame_header; *link;) {
        CFrame* f = *link;
        // current stays even when unmarked, as it is while being filled.
        if (f->m_marked || f == b.current) {
            link = &f->m_next;
            continue;
        }
        *link = f->m_next;
        --b.frame_count;
        b.byte_discard += static_cast<uint64_t>(f->m_bytes);
        free_frame(f);
    }
    if (!b.frame_header)
        b.frame_header = b.current;
}

void CMediaBuffer::check_valid_frames() {
    int n = 0;
    for (CFrame* f = m_buf->frame_header; f && f->m_bytes > 0; f = f->m_next) {
        if (f->m_marked || f->m_sending > 0)
            ++n;
    }
    m_buf->valid_frame_count.store(n, std::memory_order_relaxed);
}

// A sender that is not listed is left alone. When the last one leaves, the complete frames have no
// reader and are dropped.
void CMediaBuffer::del_sender(CMediaStreamSender* sender) {
    SState& b = *m_buf;
    CMediaStreamSender** link = &b.sender_header;
    while (*link && *link != sender)
        link = &(*link)->m_sender->next;
    if (!*link)
        return;
    *link = sender->m_sender->next;
    sender->m_sender->ResetCursor();
    if (!b.sender_header && b.has_senders) {
        b.has_senders = false;
        drop_complete_frames();
    }
}

// With nobody to send to, the complete frames go and the stream offsets
// start again at the frame being filled. The frames of the key frame cache
// stay, and so do the offsets, which they carry.
void CMediaBuffer::drop_complete_frames() {
    SState& b = *m_buf;
    if (b.held) {
        while (b.frame_header != b.held) {
            CFrame* f = b.frame_header;
            b.frame_header = f->m_next;
            b.byte_discard += static_cast<uint64_t>(f->m_bytes);
            --b.frame_count;
            free_frame(f);
        }
        return;
    }
    while (CFrame* f = b.frame_header) {
        if (f->m_last_mark == 0)
            break;
        b.frame_header = f->m_next;
        --b.frame_count;
        free_frame(f);
    }
    b.current = b.frame_header;
    b.total = b.current ? static_cast<uint64_t>(b.current->m_bytes) : 0;
    b.byte_discard = 0;
}

// A sender starts only at a complete key frame of its channel; the empty
// frame that receives packets between rounds is none.
bool CMediaBuffer::startable(const CFrame* frame) const {
    return frame && frame->m_bytes > 0 && frame->m_marked &&
           frame->Level() <= m_buf->min_level[frame->Channel()];
}

// The caller links the frame and raises frame_count. m_next is cleared because it was the link in
// the spare list.
CFrame* CMediaBuffer::new_frame() {
    SState& b = *m_buf;
    CFrame* f = b.spare;
    if (f) {
        b.spare = f->m_next;
        --b.spare_count;
    } else {
        f = new CFrame;
    }
    f->m_next = nullptr;
    f->m_seq = b.next_seq++;
    return f;
}

// The caller must already have unlinked the frame and lowered frame_count.
void CMediaBuffer::free_frame(CFrame* frame) {
    SState& b = *m_buf;
    frame->Reset();
    if (b.spare_count >= kSpareFrames) {
        delete frame;
        return;
    }
    frame->m_next = b.spare;
    b.spare = frame;
    ++b.spare_count;
}

// Replaces the head as well, so frames still linked would be lost if current were null with a list
// present.
void CMediaBuffer::ensure_current() {
    SState& b = *m_buf;
    if (b.current)
        return;
    b.frame_header = b.current = new_frame();
    ++b.frame_count;
}

// A key frame just completed becomes the held one; a group grown past the
// bound is let go.
void CMediaBuffer::hold_key_frame(CFrame* frame) {
    SState& b = *m_buf;
    if (frame->m_key_mask) {
        b.held = frame;
        b.held_bytes = static_cast<uint64_t>(frame->m_bytes);
    }
    if (b.held && b.held_bytes > b.cache_max)
        b.held = nullptr;
}

bool CMediaBuffer::held(const CFrame* frame) const { return m_buf->held && frame->m_seq >= m_buf->held->m_seq; }

// Ageing follows sending, so senders get their turn before a frame can expire in this round.
// Expired frames stay linked until the caller runs rebuild_frame_list.
void CMediaBuffer::round(bool remark) {
    ensure_current();
    send_packet();
    if (remark)
        remark_all_frames();
}

} // namespace Quorix
} // namespace Darazad
