#include <Quorix/CStreamSender.h>

#include "Tool/SendQueue.h"

#include <Quorix/CSimulatorStream.h>
#include <Quorix/CSock.h>
#include <Quorix/CSockStream.h>
#include <Quorix/CSslAsyncStream.h>
#include <Quorix/CSslStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>

#include <algorithm>
#include <map>
#include <vector>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_FATAL;
using Ostra::LOG_WARN;

namespace {

// Holds a reference for the length of a call, so that the close step cannot
// free the sender while the call waits for the lock or runs; when the call
// drops the last reference, handle_close runs after it has let go of
// everything.
class CallRef {
public:
    explicit CallRef(CNetHandler* h) : m_h(h) { m_h->AddRef(); }
    ~CallRef() { m_h->DecRef(); }
    CallRef(const CallRef&) = delete;
    CallRef& operator=(const CallRef&) = delete;

private:
    CNetHandler* m_h;
};

constexpr int64_t kServed = -1; // threshold of a space waiter already told

} // namespace

struct CStreamSender::SState {
    Ostra::CMutex lock;
    CSendQueue queue;
    CSock* stream = nullptr;
    unsigned int kind = SOCK_KIND_UNKNOWN;
    CNetHandler* owner = nullptr;
    std::map<long, int64_t> space_waiters; // receiver -> free bytes wanted, or kServed
    std::vector<long> finish_waiters;      // in order of registration
    long exception_receiver = 0;
    bool closed = false;
};

CStreamSender* CStreamSender::Create() { return new CStreamSender; }

CStreamSender::CStreamSender() : m_sender(new SState) {}

CStreamSender::~CStreamSender() { delete m_sender; }

int CStreamSender::Attach(CNetHandler* owner, CSock* stream) {
    if (!owner || !stream)
        return -1;
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    if (m_sender->closed)
        return -1;
    m_sender->owner = owner;
    m_sender->stream = stream;
    m_sender->kind = stream->GetType();
    return 0;
}

CSock* CStreamSender::Detach() {
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    if (m_sender->closed)
        return nullptr;
    if (m_sender->stream && m_sender->owner)
        owner_check();
    return m_sender->stream;
}

int CStreamSender::Put(const char* data, unsigned int len) {
    static const char* const kMethod = "Darazad::Quorix::CStreamSender::Put";
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    SState& s = *m_sender;
    if (s.closed)
        return -1;
    if (len == 0)
        return 0;
    const uint64_t capacity = s.queue.Capacity();
    if (!data || !s.stream || len > capacity) {
        OSTRA_LOG(LOG_WARN, "this:%p %s buf size :%u smaller than data len :%u!, buf :%p, m_stream :%p\n",
                  static_cast<void*>(this), kMethod, static_cast<unsigned int>(capacity), len,
                  static_cast<const void*>(data), static_cast<void*>(s.stream));
        return -1;
    }
    if (s.queue.Used() > 0) {
        // Bytes are waiting: a direct send would overtake them.
        if (s.queue.Free() < len)
            return -1;
        s.queue.Append(data, len);
        return 0;
    }
    const int sent = send_direct(data, len);
    if (sent == -1) {
        report_exception(kMethod, __LINE__);
        return -1;
    }
    if (static_cast<unsigned int>(sent) < len) {
        s.queue.Append(data + sent, len - static_cast<unsigned int>(sent));
        // Without the Write registration the queued bytes would never leave;
        // they are all this Put's (the queue was empty), so they go again.
        if (owner_register_write() != 0) {
            s.queue.Remove(len - static_cast<unsigned int>(sent));
            report_exception(kMethod, __LINE__);
            return -1;
        }
    }
    return 0;
}

int CStreamSender::SetBufferSize(unsigned int blocks) {
    static const char* const kMethod = "Darazad::Quorix::CStreamSender::SetBufferSize";
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    SState& s = *m_sender;
    if (s.closed)
        return -1;
    if (blocks > CSendQueue::kMaxBlocks) {
        OSTRA_LOG(LOG_WARN, "this:%p %s block count:%u above the limit of %u blocks, set to the limit\n",
                  static_cast<void*>(this), kMethod, blocks, CSendQueue::kMaxBlocks);
        blocks = CSendQueue::kMaxBlocks;
    }
    if (blocks > s.queue.Blocks()) {
        s.queue.Grow(blocks);
        return 0;
    }
    const uint64_t size = static_cast<uint64_t>(blocks) * CSendQueue::kBlockSize;
    if (size < s.queue.Used())
        OSTRA_LOG(LOG_FATAL, "this:%p %s buf size:%d smaller than data len:%d!\n", static_cast<void*>(this), kMethod,
                  static_cast<int>(size), static_cast<int>(s.queue.Used()));
    return 0;
}

unsigned int CStreamSender::GetBufferSize() { return m_sender->queue.Blocks(); }

unsigned int CStreamSender::GetUsedBufferSize() { return m_sender->queue.Used(); }

void CStreamSender::WaitBufferSize(long receiver, unsigned int size) {
    if (receiver >= 0 || size == 0) {
        OSTRA_LOG(LOG_WARN, "%s :Invalid parameter: receiver_id:%ld, size_in_byte:%u \n",
                  "Darazad::Quorix::CStreamSender::WaitBufferSize", receiver, size);
        return;
    }
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    if (m_sender->closed)
        return;
    m_sender->space_waiters[receiver] = size;
    serve_waiters();
}

void CStreamSender::WaitSendFinish(long receiver) {
    if (receiver >= 0) {
        OSTRA_LOG(LOG_WARN, "%s : Invalid receiver id: receiver_id:%ld\n",
                  "Darazad::Quorix::CStreamSender::WaitSendFinish", receiver);
        return;
    }
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    SState& s = *m_sender;
    if (s.closed)
        return;
    if (std::find(s.finish_waiters.begin(), s.finish_waiters.end(), receiver) == s.finish_waiters.end())
        s.finish_waiters.push_back(receiver);
    serve_waiters();
}

void CStreamSender::WaitException(long receiver) {
    if (receiver >= 0) {
        OSTRA_LOG(LOG_WARN, "%s : Invalid receiver id: receiver_id:%ld\n",
                  "Darazad::Quorix::CStreamSender::WaitException", receiver);
        return;
    }
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    if (!m_sender->closed)
        m_sender->exception_receiver = receiver;
}

int CStreamSender::Clear() {
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    if (m_sender->closed)
        return -1;
    // The write interest stays until the next handle_output finds nothing.
    // The bytes a TLS stream holds encrypted must still go out, or the next
    // write would start a different record and break the record stream.
    m_sender->queue.Clear(held_by_stream());
    return 0;
}

// The bytes at the head of the queue that the stream holds encrypted from
// a write that would block.
unsigned int CStreamSender::held_by_stream() {
    switch (m_sender->kind) {
    case SOCK_KIND_SSL_STREAM:
        return static_cast<CSslStream*>(m_sender->stream)->GetHeldSendBytes();
    case SOCK_KIND_SSL_ASYNC:
        return static_cast<CSslAsyncStream*>(m_sender->stream)->GetHeldSendBytes();
    default:
        return 0;
    }
}

int CStreamSender::handle_output(int) {
    static const char* const kMethod = "Darazad::Quorix::CStreamSender::handle_output";
    CallRef ref(this);
    Ostra::CGuard g(m_sender->lock);
    SState& s = *m_sender;
    if (s.closed || !s.stream)
        return -1;
    if (s.queue.Used() > 0) {
        const int written = write_queue();
        if (written > 0) {
            s.queue.Remove(static_cast<uint32_t>(written));
            serve_waiters();
        } else if (written < 0) {
            owner_remove();
            report_exception(kMethod, __LINE__);
        }
    }
    if (s.queue.Used() == 0)
        owner_unregister_write();
    return 0;
}

void CStreamSender::Close() {
    {
        CallRef ref(this);
        Ostra::CGuard g(m_sender->lock);
        SState& s = *m_sender;
        if (!s.closed) {
            s.closed = true;
            // Queued bytes mean the write interest is registered; once it is
            // withdrawn the owner gets no further writable events to forward.
            if (s.stream && s.owner && s.queue.Used() > 0)
                owner_check();
        }
    }
    CNetHandler::Close();
}

int CStreamSender::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

// One send of the caller's bytes by the stream's kind.
int CStreamSender::send_direct(const char* data, unsigned int len) {
    switch (m_sender->kind) {
    case SOCK_KIND_STREAM:
        return static_cast<CSockStream*>(m_sender->stream)->Send(data, len);
    case SOCK_KIND_SSL_STREAM:
        return static_cast<CSslStream*>(m_sender->stream)->Send(data, len);
    case SOCK_KIND_SSL_ASYNC:
        return static_cast<CSslAsyncStream*>(m_sender->stream)->Send(data, len);
    case SOCK_KIND_SIMULATOR:
        return static_cast<CSimulatorStream*>(m_sender->stream)->Send(data, len);
    default:
        // Not a byte stream: the bytes are queued like any that would block,
        // and the first handle_output reports the stream failed.
        return 0;
    }
}

// One gathered write of the queue by the stream's kind.
int CStreamSender::write_queue() {
    const int count = m_sender->queue.Gather();
    switch (m_sender->kind) {
    case SOCK_KIND_STREAM:
        return static_cast<CSockStream*>(m_sender->stream)->WriteV(m_sender->queue.GatherList(), count);
    case SOCK_KIND_SSL_STREAM:
        // The queue's head holds the bytes of a write that would block: the
        // stream repeats them first, as OpenSSL requires.
        return static_cast<CSslStream*>(m_sender->stream)->WriteV(m_sender->queue.GatherList(), count);
    case SOCK_KIND_SSL_ASYNC:
        return static_cast<CSslAsyncStream*>(m_sender->stream)->WriteV(m_sender->queue.GatherList(), count);
    case SOCK_KIND_SIMULATOR:
        return static_cast<CSimulatorStream*>(m_sender->stream)->WriteV(m_sender->queue.GatherList(), count);
    default:
        return unsupported_kind("Darazad::Quorix::CStreamSender::handle_output");
    }
}

int CStreamSender::unsupported_kind(const char* method) {
    OSTRA_LOG(LOG_WARN, "this:%p %s : stream kind %u is not supported, fd[%d]\n", static_cast<void*>(this), method,
              m_sender->kind, m_sender->stream->GetHandle());
    return -1;
}

// Tells the space waiters whose threshold the free room reaches, and, once
// the queue is empty, every finish waiter.
void CStreamSender::serve_waiters() {
    SState& s = *m_sender;
    const uint64_t free_bytes = s.queue.Free();
    for (auto& w : s.space_waiters) {
        if (w.second >= 1 && static_cast<uint64_t>(w.second) <= free_bytes) {
            Notify(w.first, MSG_BUFFER_FREE, static_cast<long>(free_bytes));
            w.second = kServed;
        }
    }
    if (s.queue.Used() == 0 && !s.finish_waiters.empty()) {
        for (long r : s.finish_waiters)
            Notify(r, MSG_ALL_SENT, 0);
        s.finish_waiters.clear();
    }
}

void CStreamSender::report_exception(const char* method, int line) {
    SState& s = *m_sender;
    if (s.exception_receiver == 0)
        return;
    OSTRA_LOG(LOG_WARN, "this:%p %s on line:%d CStreamSender socket exception! fd: %d\n", static_cast<void*>(this),
              method, line, s.stream->GetHandle());
    Notify(s.exception_receiver, MSG_FAILURE, 0);
}

// The owner's registration calls are protected members of CNetHandler; a
// pointer to member formed through this class may call them on the owner.
int CStreamSender::owner_register_write() {
    return (m_sender->owner->*(&CStreamSender::RegisterSock))(*m_sender->stream, MASK_WRITE, 0);
}

int CStreamSender::owner_unregister_write() {
    return (m_sender->owner->*(&CStreamSender::UnregisterSock))(*m_sender->stream, MASK_WRITE);
}

int CStreamSender::owner_remove() { return (m_sender->owner->*(&CStreamSender::RemoveSock))(*m_sender->stream); }

int CStreamSender::owner_check() { return (m_sender->owner->*(&CStreamSender::CheckSock))(*m_sender->stream); }

} // namespace Quorix
} // namespace Darazad
