/*
 * Runs a reliable-UDP stream socket without blocking, on top of the Zurt transport. Settings made
 * ahead of a connection are kept in m_settings; Connect creates a descriptor, writes them to it,
 * binds if asked and starts the handshake, whose outcome GetConnectStatus then polls. The send and
 * receive calls work on m_sockfd and share one result rule: a positive count is the number of
 * bytes moved, 0 means nothing moved this time, and -1 is a failure. WriteV asks the descriptor
 * for its mode and sends the buffers either as a byte stream or packed into messages.
 */
#include <Quorix/CZurtStream.h>

#include "Socket/Addr/NativeAddr.h"
#include "Socket/Zurt/ZurtSettings.h"
#include "Socket/Zurt/ZurtSock.h"
#include "Zurt/Zurt.h"

#include <Quorix/CSockAddr.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

// The largest live-mode message SRT takes (its default is 1316).
constexpr int kMaxLivePayload = 1456;

// The transport counts in int: longer requests move at most INT_MAX bytes.
int clamp_length(unsigned int length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

} // namespace

CZurtStream::CZurtStream() : CSock(-1, SOCK_KIND_ZURT_STREAM), m_settings(new SZurtSettings) { join_registry(); }

// The copy gets a settings object of its own, so a setter called on one stream does not change
// what the other writes at its next Connect.
CZurtStream::CZurtStream(const CZurtStream& other) : CSock(other), m_settings(new SZurtSettings(*other.m_settings)) {}

CZurtStream& CZurtStream::operator=(const CZurtStream& other) {
    if (this != &other) {
        CSock::operator=(other);
        *m_settings = *other.m_settings;
    }
    return *this;
}

CZurtStream::~CZurtStream() = default;

// Returns 0 once the connection attempt is under way, not when it is done: poll GetConnectStatus
// until it stops returning -1. Bad address types are refused before an old descriptor is touched,
// so such a call leaves an existing connection as it was.
int CZurtStream::Connect(const CSockAddr& remote, CSockAddr* local) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::Connect";
    const unsigned int family = sockFamilyOf(remote);
    if (family != SOCKADDR_TYPE_IPV4 && family != SOCKADDR_TYPE_IPV6) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SockAddr remote type error[%u]\n", static_cast<void*>(this), kMethod, family);
        return -1;
    }
    // The descriptor is created for the family of the remote address, so a local address of the
    // other family would not fit it.
    if (local != nullptr && sockFamilyOf(*local) != family) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SockAddr local type[%u] error\n", static_cast<void*>(this), kMethod,
                  sockFamilyOf(*local));
        return -1;
    }
    // -1 marks a stream without a descriptor. SetSockSendBuf and SetSockRecvBuf test for the same
    // value to choose between keeping a size and writing it.
    if (m_sockfd != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p sockfd %d has opened, close old first\n", static_cast<void*>(this), m_sockfd);
        Close();
        m_sockfd = -1;
    }
    const int fd = Zurt::socket(zurtFamilyOf(family), Zurt::ZURT_SOCK_STREAM, 0);
    if (fd < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : create socket failed! zurt desc:%s, errno:%d, %s\n", static_cast<void*>(this),
                  kMethod, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    adopt_new_fd(fd);
    // Both directions are switched before connect, so that neither it nor the later sends and
    // receives make the caller wait.
    if (!zurtSetNonBlocking(fd, Zurt::ZURT_RCVSYN, true) || !zurtSetNonBlocking(fd, Zurt::ZURT_SNDSYN, true)) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : setsockopt io non-block failed! fd[%d], zurt desc:%s, errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, fd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    // This has to stay between creating the descriptor and bind or connect, the only time the
    // transport takes these values. One refused setting ends the attempt, so no connection starts
    // with that setting silently left out.
    if (!m_settings->apply(this, kMethod, fd))
        return -1;
    if (local != nullptr) {
        NativeAddr bound(*local);
        if (Zurt::bind(fd, bound.get(), static_cast<int>(bound.len)) < 0) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : bind failed! fd[%d], port[%d], zurt desc:%s, errno:%d, %s\n",
                      static_cast<void*>(this), kMethod, fd, bound.port(), Zurt::getlasterror_desc(), errno,
                      strerror(errno));
            return -1;
        }
    }
    NativeAddr target(remote);
    if (Zurt::connect(fd, target.get(), static_cast<int>(target.len)) < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : connect faield! fd[%d], zurt desc:%s, errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, fd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Three results: 0 is connected, -2 is a final failure that has been logged, and -1 is any other
// state, such as a handshake still running, so the caller should ask again.
int CZurtStream::GetConnectStatus() {
    const int state = Zurt::getsockstate(m_sockfd);
    if (state == Zurt::ZURT_CONNECTED)
        return 0;
    if (state == Zurt::ZURT_BROKEN || state == Zurt::ZURT_CLOSED || state == Zurt::ZURT_NONEXIST) {
        log_connect_failure(state);
        return -2;
    }
    return -1;
}

// Only stored here: the mode reaches a descriptor in the next Connect, and a connection already
// open keeps the one it has.
int CZurtStream::SetLiveMode(bool live) {
    m_settings->live = live;
    return 0;
}

int CZurtStream::SetLatency(unsigned int ms) {
    return m_settings->setLatency(this, "Darazad::Quorix::CZurtStream::SetLatency", ms);
}

int CZurtStream::SetStreamId(const char* id) {
    return m_settings->setStreamId(this, "Darazad::Quorix::CZurtStream::SetStreamId", id);
}

int CZurtStream::SetPassphrase(const char* passphrase, unsigned int keyLength) {
    return m_settings->setPassphrase(this, "Darazad::Quorix::CZurtStream::SetPassphrase", passphrase, keyLength);
}

int CZurtStream::SetFlowWindow(unsigned int packets) {
    return m_settings->setFlowWindow(this, "Darazad::Quorix::CZurtStream::SetFlowWindow", packets);
}

// Reads the id from the descriptor, not from m_settings, so an id stored since the last Connect
// does not show up here. Returns the length without the terminator, or -1.
int CZurtStream::GetStreamId(char* buffer, unsigned int size) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::GetStreamId";
    if (buffer == nullptr || size == 0 || check_status(kMethod) != 0)
        return -1;
    // One byte is held back for the terminator: a buffer of 64 offers the transport 63. The size
    // is capped first, so that the value fits the int the transport expects.
    int len = static_cast<int>(size > INT_MAX ? INT_MAX : size) - 1;
    if (Zurt::getsockopt(m_sockfd, 0, Zurt::ZURT_STREAMID, buffer, &len) < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : getsockopt failed! fd[%d], zurt desc:%s\n", static_cast<void*>(this), kMethod,
                  m_sockfd, Zurt::getlasterror_desc());
        return -1;
    }
    // The transport has replaced len with the length of the id, so the terminator goes right
    // behind it.
    buffer[len] = '\0';
    return len;
}

int CZurtStream::Send(const char* data, unsigned int length, int flags) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::Send";
    if (data == nullptr || length == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : send failed! fd[%d], buf:%p, len:%u, flags:%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, static_cast<const void*>(data), length, flags);
        return -1;
    }
    // A request of 3000000000 bytes is offered as 2147483647. The caller has to go by the returned
    // count, not by the length it passed.
    const int n = Zurt::send(m_sockfd, data, clamp_length(length), flags);
    return n >= 0 ? n : send_failed(kMethod);
}

// Returns the bytes accepted from the front of the gather list, which can end in the middle of a
// buffer; the caller resumes from that offset. 0 means that nothing was taken and the same list
// can be offered again.
int CZurtStream::WriteV(const iovec* vec, int count) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::WriteV";
    if (vec == nullptr || count < 1) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : writev failed! fd[%d], vec:%p, count:%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, static_cast<const void*>(vec), count);
        return -1;
    }
    bool live = false;
    int size = 1;
    // The mode is read from the descriptor because m_settings may have been changed after Connect,
    // and packing must match what the connection really uses.
    if (Zurt::getsockopt(m_sockfd, 0, Zurt::ZURT_LIVEMODE, &live, &size) < 0)
        return write_failed(kMethod);
    return live ? write_messages(kMethod, vec, count) : write_stream(kMethod, vec, count);
}

int CZurtStream::Sendmsg(const char* data, unsigned int length, int ttl_ms, bool inorder) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::Sendmsg";
    if (data == nullptr || length == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : sendmsg failed! fd[%d], buf:%p, len:%u, ttl_ms:%d, inorder:%d\n",
                  static_cast<void*>(this), kMethod, m_sockfd, static_cast<const void*>(data), length, ttl_ms,
                  inorder ? 1 : 0);
        return -1;
    }
    const int n = Zurt::sendmsg(m_sockfd, data, clamp_length(length), ttl_ms, inorder);
    return n >= 0 ? n : send_failed(kMethod);
}

int CZurtStream::Recv(char* buffer, unsigned int length, int flags) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::Recv";
    if (buffer == nullptr || length == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv failed! fd[%d], buf:%p, len:%u, flags:%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, static_cast<void*>(buffer), length, flags);
        return -1;
    }
    const int n = Zurt::recv(m_sockfd, buffer, clamp_length(length), flags);
    // A 0 from the transport and a read that found nothing yet both come back as 0, so the caller
    // cannot tell them apart here.
    return n >= 0 ? n : recv_failed(kMethod);
}

int CZurtStream::Recvmsg(char* buffer, unsigned int length) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::Recvmsg";
    if (buffer == nullptr || length == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recvmsg failed! fd[%d], buf:%p, len:%u\n", static_cast<void*>(this), kMethod,
                  m_sockfd, static_cast<void*>(buffer), length);
        return -1;
    }
    const int n = Zurt::recvmsg(m_sockfd, buffer, clamp_length(length));
    return n >= 0 ? n : recv_failed(kMethod);
}

int CZurtStream::GetSockSendBuf() {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::GetSockSendBuf";
    return check_status(kMethod) != 0 ? -1 : zurtGetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_SNDBUF);
}

int CZurtStream::GetSockRecvBuf() {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::GetSockRecvBuf";
    return check_status(kMethod) != 0 ? -1 : zurtGetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_RCVBUF);
}

// Without a descriptor the size is kept for the next Connect. With one it is written at once and
// not kept, so a later Connect again uses the size stored earlier, if there is one.
int CZurtStream::SetSockSendBuf(unsigned int size) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::SetSockSendBuf";
    if (m_sockfd == -1)
        return SZurtSettings::keepSize(this, kMethod, size, m_settings->sendBuf);
    return check_status(kMethod) != 0 ? -1 : zurtSetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_SNDBUF, size);
}

int CZurtStream::SetSockRecvBuf(unsigned int size) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::SetSockRecvBuf";
    if (m_sockfd == -1)
        return SZurtSettings::keepSize(this, kMethod, size, m_settings->recvBuf);
    return check_status(kMethod) != 0 ? -1 : zurtSetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_RCVBUF, size);
}

// Turns a full transport into 0, which callers treat as "try again later", and everything else
// into -1. The error code is the transport's last one, so this must run before another transport
// call can replace it.
int CZurtStream::send_failed(const char* method) {
    if (Zurt::getlasterror_code() == Zurt::ZURT_EASYNCSND) {
        OSTRA_LOG(LOG_WARN, "this:%p ZURT_EASYNCSND\n", static_cast<void*>(this));
        return 0;
    }
    OSTRA_LOG(LOG_WARN, "this:%p %s : send failed! fd[%d], zurt desc:%s, errno:%d, %s\n", static_cast<void*>(this),
              method, m_sockfd, Zurt::getlasterror_desc(), errno, strerror(errno));
    return -1;
}

// Sends buffer by buffer and stops at the first one not taken whole. With buffers of 1000, 0 and
// 500 bytes, where the last send takes 200, the result is 1200.
int CZurtStream::write_stream(const char* method, const iovec* vec, int count) {
    int total = 0;
    for (int i = 0; i < count; ++i) {
        const char* base = static_cast<const char*>(vec[i].iov_base);
        const int len = clamp_length(static_cast<unsigned int>(vec[i].iov_len));
        if (len == 0)
            continue;
        const int n = Zurt::send(m_sockfd, base, len, 0);
        // Bytes already accepted must be reported, or the caller would send them twice. The error
        // is dropped here; if it persists, the next call meets it with total at 0 and reports it.
        if (n < 0)
            return total > 0 ? total : write_failed(method);
        total += n;
        // After a short send the rest of this buffer must go first; moving on to the next one
        // would leave a gap in the stream.
        if (n < len || total >= INT_MAX - kMaxLivePayload)
            break;
    }
    return total;
}

// Repacks the buffers into messages of up to the payload size, regardless of where one buffer ends
// and the next begins. With a payload of 1316 and buffers of 1000 and 700 bytes, the first message
// takes 1000 and 316, the second the remaining 384, and the result is 1700.
int CZurtStream::write_messages(const char* method, const iovec* vec, int count) {
    int payload = 0;
    int size = sizeof payload;
    if (Zurt::getsockopt(m_sockfd, 0, Zurt::ZURT_PAYLOADSIZE, &payload, &size) < 0)
        return write_failed(method);
    // The payload size bounds the copy into the fixed array below, so a value of zero, below zero
    // or above the array's size is replaced by that size.
    if (payload <= 0 || payload > kMaxLivePayload)
        payload = kMaxLivePayload;
    char message[kMaxLivePayload];
    int total = 0, index = 0;
    size_t offset = 0;
    for (;;) {
        // Fill one message from the buffers.
        int fill = 0;
        int next_index = index;
        size_t next_offset = offset;
        while (fill < payload && next_index < count) {
            const iovec& v = vec[next_index];
            // Takes whichever is smaller, the rest of this buffer or the room left in the message.
            const size_t take = std::min(v.iov_len - next_offset, static_cast<size_t>(payload - fill));
            std::memcpy(message + fill, static_cast<const char*>(v.iov_base) + next_offset, take);
            fill += static_cast<int>(take);
            next_offset += take;
            // This also steps over an empty buffer, for which take is 0; without it the loop would
            // stay on that entry forever.
            if (next_offset == v.iov_len) {
                ++next_index;
                next_offset = 0;
            }
        }
        // Nothing was left to gather, so all buffers have been sent. A list of empty buffers ends
        // here on the first pass with 0.
        if (fill == 0)
            return total;
        const int n = Zurt::sendmsg(m_sockfd, message, fill, -1, true);
        // Messages accepted earlier still count, so the result ends on a message boundary and the
        // refused message is built again by the next call.
        if (n < 0)
            return total > 0 ? total : write_failed(method);
        total += fill;
        index = next_index;
        offset = next_offset;
        // total is an int and the next message can add up to kMaxLivePayload, so the loop stops
        // while that still fits. The caller sees a short count and continues from there.
        if (total >= INT_MAX - kMaxLivePayload)
            return total;
    }
}

// Called by GetConnectStatus, whose name the lines carry, once the state is final. A known reject
// reason chooses the text; with none, the bare state number is all there is to log.
void CZurtStream::log_connect_failure(int state) {
    static const char* const kMethod = "Darazad::Quorix::CZurtStream::GetConnectStatus";
    const char* text = "";
    const int reason = Zurt::getrejectreason(m_sockfd, &text);
    if (reason == Zurt::ZURT_REJ_BADSECRET)
        OSTRA_LOG(LOG_WARN, "this:%p %s : connection refused at the handshake: wrong or missing passphrase (%s)\n",
                  static_cast<void*>(this), kMethod, text);
    else if (reason == Zurt::ZURT_REJ_MODE)
        OSTRA_LOG(LOG_WARN, "this:%p %s : connection refused at the handshake: the peer's mode differs (%s)\n",
                  static_cast<void*>(this), kMethod, text);
    else if (reason != Zurt::ZURT_REJ_NONE)
        OSTRA_LOG(LOG_WARN, "this:%p %s : Zurt::getsockstate failed! stat:%d, %s\n", static_cast<void*>(this), kMethod,
                  state, text);
    else
        OSTRA_LOG(LOG_WARN, "this:%p %s : Zurt::getsockstate failed! stat:%d\n", static_cast<void*>(this), kMethod,
                  state);
}

// Used where no byte of the list has been accepted yet, so its 0 tells the caller to offer the
// whole list again.
int CZurtStream::write_failed(const char* method) {
    // A full transport is the normal state of a gathered writer: no line.
    return Zurt::getlasterror_code() == Zurt::ZURT_EASYNCSND ? 0 : send_failed(method);
}

// Finding nothing to read is routine on a non-blocking descriptor, so it gives 0 without a log
// line; other errors are logged and give -1.
int CZurtStream::recv_failed(const char* method) {
    if (Zurt::getlasterror_code() == Zurt::ZURT_EASYNCRCV)
        return 0;
    OSTRA_LOG(LOG_WARN, "this:%p %s : recv failed, fd[%d], zurt desc:%s, errno:%d, %s\n", static_cast<void*>(this),
              method, m_sockfd, Zurt::getlasterror_desc(), errno, strerror(errno));
    return -1;
}

} // namespace Quorix
} // namespace Darazad
