#include <Quorix/CMediaStreamSender.h>

#include "Tool/CFrame.h"
#include "Tool/MediaSenderState.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CSimulatorStream.h>
#include <Quorix/CSock.h>
#include <Quorix/CSockDgram.h>
#include <Quorix/CSockStream.h>
#include <Quorix/CSslAsyncStream.h>
#include <Quorix/CSslStream.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

CMediaStreamSender* CMediaStreamSender::Create() { return new CMediaStreamSender; }

CMediaStreamSender::CMediaStreamSender() : m_sender(new SMediaSenderState) {}

CMediaStreamSender::~CMediaStreamSender() { delete m_sender; }

int CMediaStreamSender::Attach(CSock* stream) {
    if (!stream) {
        OSTRA_LOG(LOG_WARN, "%s : Attach failed! Invalid parameter: stream:%p\n",
                  "Darazad::Quorix::CMediaStreamSender::Attach", static_cast<void*>(stream));
        return -1;
    }
    m_sender->stream = stream;
    m_sender->kind = stream->GetType();
    return 0;
}

CSock* CMediaStreamSender::Detach() {
    CSock* stream = m_sender->stream;
    m_sender->stream = nullptr;
    return stream;
}

void CMediaStreamSender::SetSendChannel(int channel) {
    if (channel < 0) {
        m_sender->send_mask.store(SMediaSenderState::kAllChannels);
        return;
    }
    if (channel > 7) {
        OSTRA_LOG(LOG_ERROR, "%s : Invalid channel: %d\n", "Darazad::Quorix::CMediaStreamSender::SetSendChannel",
                  channel);
        return;
    }
    uint8_t mask = m_sender->send_mask.load();
    uint8_t narrowed;
    do {
        narrowed = static_cast<uint8_t>((mask == SMediaSenderState::kAllChannels ? 0 : mask) | (1u << channel));
    } while (!m_sender->send_mask.compare_exchange_weak(mask, narrowed));
}

void CMediaStreamSender::DisableSendChannel(int channel) {
    if (channel < 0 || channel > 7) {
        OSTRA_LOG(LOG_ERROR, "%s : Invalid channel: %d\n", "Darazad::Quorix::CMediaStreamSender::DisableSendChannel",
                  channel);
        return;
    }
    m_sender->send_mask.fetch_and(static_cast<uint8_t>(~(1u << channel)));
}

void CMediaStreamSender::SetSendTimeout(unsigned int seconds) { m_sender->send_timeout.store(seconds); }

void CMediaStreamSender::WaitException(long receiver) {
    if (receiver >= 0) {
        OSTRA_LOG(LOG_ERROR, "%s : Invalid receiver id: receiver_id:%ld\n",
                  "Darazad::Quorix::CMediaStreamSender::WaitException", receiver);
        return;
    }
    m_sender->exception_receiver.store(receiver);
}

void CMediaStreamSender::SetStartAtHeldKeyFrame(bool on) { m_sender->start_at_held.store(on); }

bool CMediaStreamSender::AttachSendProc(const SendProc& proc) {
    Ostra::CGuard g(m_sender->proc_lock);
    m_sender->proc = proc;
    return true;
}

bool CMediaStreamSender::DetachSendProc() {
    Ostra::CGuard g(m_sender->proc_lock);
    m_sender->proc = SendProc();
    return true;
}

int CMediaStreamSender::SendOtherData(const char* data, int len) {
    if (!data || len < 1) {
        OSTRA_LOG(LOG_WARN, "%s : SendOtherData failed! Invalid parameter, data:%p, len:%d\n",
                  "Darazad::Quorix::CMediaStreamSender::SendOtherData", static_cast<const void*>(data), len);
        return -1;
    }
    SMediaSenderState& s = *m_sender;
    Ostra::CGuard g(s.other_lock);
    if (len > SMediaSenderState::kOtherDataSize - s.other_len)
        return -1;
    memcpy(s.other + s.other_len, data, static_cast<size_t>(len));
    s.other_len += len;
    return 0;
}

int CMediaStreamSender::GetTailPacket(char* buffer, int size) {
    SMediaSenderState& s = *m_sender;
    if (!s.current || s.offset <= 0)
        return 0;
    const iovec& packet = s.current->m_iov[s.index];
    const int64_t rest = static_cast<int64_t>(packet.iov_len) - s.offset;
    if (!buffer || rest > size)
        return -1;
    memcpy(buffer, static_cast<const char*>(packet.iov_base) + s.offset, static_cast<size_t>(rest));
    ++s.index;
    s.offset = 0;
    s.remaining -= rest;
    s.position += rest;
    s.current->m_sending += rest;
    if (s.remaining == 0)
        finish_frame();
    return static_cast<int>(rest);
}

int64_t CMediaStreamSender::Send(CFrame* frame, uint64_t) {
    SMediaSenderState& s = *m_sender;
    if (!s.stream) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : no stream attached\n", static_cast<void*>(this),
                  "Darazad::Quorix::CMediaStreamSender::Send");
        return -1;
    }
    if (s.index == 0 && s.offset == 0 && !(s.tls_retry && s.current)) {
        // The next frame is chosen before the other data goes out: a sender
        // past the end of the list is offered each new frame only in the
        // round that completes it, and must not miss it while other data
        // still waits.
        if (s.current)
            s.SetCurrent(get_next_frame(s.current));
        else if (frame && frame->m_bytes > 0)
            s.SetCurrent(need_send(frame) ? frame : get_next_frame(frame));
        if (s.current)
            s.remaining = s.current->m_bytes;
        const int waiting = check_other_data();
        if (waiting < 0)
            return -1;
        if (waiting > 0 || !s.current)
            return s.position;
    }
    for (;;) {
        CFrame* f = s.current;
        const int count = static_cast<int>(f->m_packet_num - s.index);
        if (count < 1)
            return s.position;
        // The entry of the packet under way is advanced in place for this
        // one write: no bytes are copied.
        iovec& first = f->m_iov[s.index];
        const iovec whole = first;
        first.iov_base = static_cast<char*>(first.iov_base) + s.offset;
        first.iov_len -= static_cast<size_t>(s.offset);
        const int written = write_frame(&first, count);
        const int err = errno;
        first = whole;
        s.tls_retry = written == 0 && (s.kind == SOCK_KIND_SSL_STREAM || s.kind == SOCK_KIND_SSL_ASYNC);
        if (written == 0) {
            count_would_block("this:%p MediaStreamSender Send socket exception for timeout!\n");
            return s.position;
        }
        if (written < 0)
            return send_failed(err);
        s.would_block = 0;
        s.position += written;
        f->m_sending += written;
        if (written < s.remaining) {
            s.remaining -= written;
            // Move index and offset forward by what went out.
            int64_t left = s.offset + written;
            while (left >= static_cast<int64_t>(f->m_iov[s.index].iov_len)) {
                left -= static_cast<int64_t>(f->m_iov[s.index].iov_len);
                ++s.index;
            }
            s.offset = left;
            return s.position;
        }
        s.first_would_block = 0;
        finish_frame();
        const int waiting = check_other_data();
        if (waiting < 0)
            return -1;
        if (waiting > 0 || s.remaining == 0 || s.current->m_packet_num == 0)
            return s.position;
    }
}

int CMediaStreamSender::handle_close(CNetHandler*) {
    if (CMediaBuffer* buffer = m_sender->buffer.load()) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : closed while still in media buffer %p, removed from it\n",
                  static_cast<void*>(this), "Darazad::Quorix::CMediaStreamSender::handle_close",
                  static_cast<void*>(buffer));
        buffer->DelSender(this);
    }
    delete this;
    return 0;
}

// Walks from `frame` on and returns the first frame to send, or none at the
// frame still being filled (or the end of the list). Skipped frames count as
// passed; an expired one makes its channel wait for a key frame.
CFrame* CMediaStreamSender::get_next_frame(CFrame* frame) {
    SMediaSenderState& s = *m_sender;
    for (CFrame* f = frame; f; f = f->m_next) {
        if (f->m_marked) {
            if (need_send(f))
                return f;
        } else if (f->m_age == CFrame::kExpiredAge) {
            s.key_wait = static_cast<uint8_t>(s.key_wait | f->ChannelBit());
        } else {
            return nullptr;
        }
        s.position += f->m_bytes;
    }
    return nullptr;
}

// Whether `frame` is to be sent: a waiting channel takes only a key frame,
// which ends the wait.
bool CMediaStreamSender::need_send(CFrame* frame) {
    SMediaSenderState& s = *m_sender;
    const uint8_t bit = frame->ChannelBit();
    if (s.key_wait & bit) {
        if (!(frame->m_key_mask & bit))
            return false;
        s.key_wait = static_cast<uint8_t>(s.key_wait & ~bit);
    }
    return (s.send_mask.load(std::memory_order_relaxed) & bit) != 0;
}

// The current frame has gone out completely: tell the send procedure and go
// on to the next frame to send.
void CMediaStreamSender::finish_frame() {
    SMediaSenderState& s = *m_sender;
    CFrame* f = s.current;
    f->m_sending -= f->m_bytes;
    s.index = 0;
    s.offset = 0;
    {
        Ostra::CGuard g(s.proc_lock);
        if (s.proc)
            s.proc(f->m_info, f->m_info_len, static_cast<int>(f->m_bytes));
    }
    s.SetCurrent(get_next_frame(f->m_next));
    s.remaining = s.current ? s.current->m_bytes : 0;
}

// Sends what waits of the out-of-band bytes; the bytes still waiting, or a
// negative value when the socket failed.
int CMediaStreamSender::check_other_data() {
    SMediaSenderState& s = *m_sender;
    Ostra::CGuard g(s.other_lock);
    if (s.other_len == 0)
        return 0;
    const int written = send_plain(s.other, s.other_len);
    if (written > 0) {
        s.other_len -= written;
        memmove(s.other, s.other + written, static_cast<size_t>(s.other_len));
        s.would_block = 0;
        s.first_would_block = 0;
        return s.other_len;
    }
    if (written < 0) {
        if (const long receiver = s.exception_receiver.exchange(0)) {
            OSTRA_LOG(LOG_WARN, "this:%p MediaStreamSender check_other_data socket exception!\n",
                      static_cast<void*>(this));
            Notify(receiver, MSG_FAILURE, 0);
        }
        return written;
    }
    count_would_block("this:%p MediaStreamSender check_other_data socket exception for timeout!\n");
    return s.other_len;
}

// A write that took nothing. Once the socket has stayed full for the send
// timeout the exception receiver is told, once.
void CMediaStreamSender::count_would_block(const char* timeout_line) {
    SMediaSenderState& s = *m_sender;
    ++s.would_block;
    const uint64_t now = Ostra::CTime::getCurrentMicroSecond();
    if (s.first_would_block == 0)
        s.first_would_block = now;
    if (now - s.first_would_block >= s.send_timeout.load(std::memory_order_relaxed) * 1000000u) {
        if (const long receiver = s.exception_receiver.exchange(0)) {
            OSTRA_LOG(LOG_WARN, timeout_line, static_cast<void*>(this));
            Notify(receiver, MSG_FAILURE, 0);
        }
    }
    if (s.would_block % 100 == 0)
        OSTRA_LOG(LOG_WARN, "this:%p MediaStreamSender net warnning %d!\n", static_cast<void*>(this), s.would_block);
}

// The socket failed in the middle of the current frame: what this sender
// wrote of it leaves the frame's sending count.
int64_t CMediaStreamSender::send_failed(int err) {
    SMediaSenderState& s = *m_sender;
    if (const long receiver = s.exception_receiver.exchange(0)) {
        OSTRA_LOG(LOG_WARN, "this:%p MediaStreamSender Send socket exception, error:%d, %s\n",
                  static_cast<void*>(this), err, strerror(err));
        Notify(receiver, MSG_FAILURE, 0);
    }
    CFrame* f = s.current;
    f->m_sending += s.remaining - f->m_bytes;
    s.index = 0;
    s.offset = 0;
    s.remaining = f->m_bytes;
    return -1;
}

// One gathered write by the socket's kind.
int CMediaStreamSender::write_frame(const iovec* vec, int count) {
    switch (m_sender->kind) {
    case SOCK_KIND_ZURT_STREAM: // in live mode as messages of whole packets
        return static_cast<CZurtStream*>(m_sender->stream)->WriteV(vec, count);
    case SOCK_KIND_STREAM:
        return static_cast<CSockStream*>(m_sender->stream)->WriteV(vec, count);
    case SOCK_KIND_SSL_STREAM:
        return static_cast<CSslStream*>(m_sender->stream)->WriteV(vec, count);
    case SOCK_KIND_SSL_ASYNC:
        return static_cast<CSslAsyncStream*>(m_sender->stream)->WriteV(vec, count);
    case SOCK_KIND_DGRAM: // the rest of the frame as one datagram
        return static_cast<CSockDgram*>(m_sender->stream)->WriteV(vec, count);
    case SOCK_KIND_SIMULATOR:
        return static_cast<CSimulatorStream*>(m_sender->stream)->WriteV(vec, count);
    default:
        return 0; // a socket of another kind takes nothing
    }
}

// One plain send by the socket's kind.
int CMediaStreamSender::send_plain(const char* data, int len) {
    switch (m_sender->kind) {
    case SOCK_KIND_ZURT_STREAM: { // in live mode as messages of the payload size
        const iovec one{const_cast<char*>(data), static_cast<size_t>(len)};
        return static_cast<CZurtStream*>(m_sender->stream)->WriteV(&one, 1);
    }
    case SOCK_KIND_STREAM:
        return static_cast<CSockStream*>(m_sender->stream)->Send(data, static_cast<unsigned int>(len));
    case SOCK_KIND_SSL_STREAM:
        return static_cast<CSslStream*>(m_sender->stream)->Send(data, static_cast<unsigned int>(len));
    case SOCK_KIND_SSL_ASYNC:
        return static_cast<CSslAsyncStream*>(m_sender->stream)->Send(data, static_cast<unsigned int>(len));
    case SOCK_KIND_DGRAM: // to the peer the socket is connected to
        return static_cast<CSockDgram*>(m_sender->stream)->Send(data, static_cast<unsigned int>(len), nullptr);
    case SOCK_KIND_SIMULATOR:
        return static_cast<CSimulatorStream*>(m_sender->stream)->Send(data, static_cast<unsigned int>(len));
    default:
        return 0; // a socket of another kind takes nothing
    }
}

} // namespace Quorix
} // namespace Darazad
