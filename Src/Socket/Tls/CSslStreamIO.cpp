/*
 * Moves application data through an OpenSSL session for CSslStream, in single calls and in calls
 * that wait for the socket. Send, Recv and Peek hand a failed call to io_failure, which turns
 * "would block" into 0 and reports the rest as -1. Send_n and Recv_n wrap Send and Recv in a poll
 * loop with a time limit, and WriteV feeds several buffers through Send. They share retry_len, the
 * bytes a blocked write must offer again, and want_read, which says that the last blocked call
 * waits for input; a successful Send resets both.
 */
#include <Quorix/CSslStream.h>

#include "Net/PollError.h"
#include "Net/PollOne.h"
#include "Socket/Tls/SslError.h"
#include "Socket/Tls/SslRead.h"
#include "Socket/Tls/SslSocketBio.h"
#include "Socket/Tls/SslStreamData.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

namespace {

// The largest plaintext of one record: a write that would block holds at
// most this much of the caller's bytes in OpenSSL.
constexpr unsigned int kMaxRecord = 16384;

// The values index kLines, so the two must keep the same order. OP_RECV_PEEK is a peek that fails
// inside Recv, while OP_PEEK is the Peek method, whose report lines carry no length.
enum IoOp { OP_WRITE, OP_RECV_PEEK, OP_READ, OP_PEEK };

// The three lines of each operation's error report.
struct ReportLines {
    const char* cls;
    const char* each;
    const char* end;
};

const ReportLines kLines[] = {
    {"this:%p SSL_write error! fd:%d, len:%u, SSL_get_error=%d, errno:%d,%s\n",
     "this:%p SSL_write error! fd:%d, len:%u, ERR_error_string:%s, errno:%d,%s\n",
     "this:%p SSL_write error! fd:%d, len:%u, ERR_get_error=0, errno:%d,%s\n"},
    {"this:%p SSL_peek error! fd:%d, len:%u, SSL_get_error=%d, errno:%d,%s\n",
     "this:%p SSL_peek error! fd:%d, len:%u, ERR_error_string:%s, errno:%d,%s\n",
     "this:%p SSL_peek error! fd:%d, len:%u, ERR_get_error=0, errno:%d,%s\n"},
    {"this:%p SSL_read error! fd:%d, len:%u, SSL_get_error:%d, errno:%d,%s\n",
     "this:%p SSL_read error! fd:%d, len:%u, ERR_error_string:%s, errno:%d,%s\n",
     "this:%p SSL_read error! fd:%d, len:%u, ERR_get_error:0, errno:%d,%s\n"},
    {"this:%p SSL_peek error! fd:%d, SSL_get_error:%d, errno:%d,%s\n",
     "this:%p SSL_peek error! fd:%d, ERR_error_string:%s, errno:%d,%s\n",
     "this:%p SSL_peek error! fd:%d, ERR_get_error:0, errno:%d,%s\n"},
};

// The peer ended the connection the ordinary way: a close_notify, or the
// end of the TCP stream (with or without an error record for it). Routine,
// so its report goes out below the warnings.
bool peer_hung_up(int cls, int err) {
    if (cls == SSL_ERROR_ZERO_RETURN)
        return true;
    if (cls == SSL_ERROR_SYSCALL)
        return err == 0 || err == ECONNRESET || err == EPIPE;
    // Looks at the queue without removing the entry, so io_failure has to call this before its
    // loop drains the queue.
    return cls == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Needs a timeout_us of zero or more, since the cast would turn a negative one into a huge limit;
// both callers return earlier for values up to 0. With start 1000 and a limit of 500, a clock of
// 1200 leaves 300 and a clock of 1600 leaves 0.
int64_t left_us(uint64_t start, int timeout_us) {
    const uint64_t spent = Ostra::CTime::getCurrentMicroSecond() - start;
    return spent >= static_cast<uint64_t>(timeout_us) ? 0 : static_cast<int64_t>(timeout_us - spent);
}

} // namespace

int CSslStream::Send(const char* buf, unsigned int len) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Send";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : send failed! buf[%p], len[%d], fd[%d]\n", static_cast<void*>(this), kMethod,
                  static_cast<const void*>(buf), len, m_sockfd);
        return -1;
    }
    SSslStreamData& d = *m_data;
    if (d.m_ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Send failed!, m_ssl:%p, fd:%d\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(d.m_ssl), m_sockfd);
        return -1;
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would give a failed write the wrong class.
    ERR_clear_error();
    errno = 0;
    // SSL_write takes a signed int, so longer input is cut to that range and the caller sees a
    // partial count.
    const int r = SSL_write(d.m_ssl, buf, static_cast<int>(std::min(len, 0x7fffffffu)));
    const int err = errno;
    if (r > 0) {
        d.retry_len = 0;
        d.want_read = false;
        return r;
    }
    const int result = io_failure(OP_WRITE, r, err, len);
    // Only the first blocked attempt sets the amount. If 300 bytes block and the retry offers 5000
    // and blocks again, retry_len stays 300; a first attempt with 40000 bytes records 16384.
    if (result == 0 && d.retry_len == 0)
        d.retry_len = std::min(len, kMaxRecord);
    return result;
}

unsigned int CSslStream::GetHeldSendBytes() const { return m_data->retry_len; }

int CSslStream::Recv(char* buf, unsigned int len) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Recv";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv failed! buf[%p], len[%d], fd[%d]\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(buf), len, m_sockfd);
        return -1;
    }
    SSL* ssl = m_data->m_ssl;
    if (ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Recv failed!, m_ssl:%p, fd:%d\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(ssl), m_sockfd);
        return -1;
    }
    const SslReadResult r = sslReadRecord(ssl, buf, len);
    if (!r.failed)
        return r.ret;
    errno = r.err;
    return io_failure(r.in_peek ? OP_RECV_PEEK : OP_READ, r.ret, r.err, len);
}

int CSslStream::Peek() {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Peek";
    SSL* ssl = m_data->m_ssl;
    if (ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Peek failed!, m_ssl:%p, fd:%d\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(ssl), m_sockfd);
        return -1;
    }
    char one;
    sslSocketBioBeginCall(SSL_get_rbio(ssl));
    ERR_clear_error();
    errno = 0;
    // Peeking one byte makes OpenSSL decrypt the next record without consuming it. SSL_pending
    // then tells how many of its bytes are ready, and that count is the result.
    const int r = SSL_peek(ssl, &one, 1);
    if (r > 0)
        return SSL_pending(ssl);
    return io_failure(OP_PEEK, r, errno, 0);
}

int CSslStream::WriteV(const iovec* vec, int count) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::WriteV";
    if (vec == nullptr || count < 1) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : send failed! vector[%p], count[%d], fd[%d]\n", static_cast<void*>(this),
                  kMethod, static_cast<const void*>(vec), count, m_sockfd);
        return -1;
    }
    // A blocked write is outstanding and the first buffer alone is too short to repeat it. With a
    // single buffer there is nothing to gather from, so it goes to Send as it is.
    if (m_data->retry_len > 0 && vec[0].iov_len < m_data->retry_len && count > 1)
        return send_retry(vec, count);
    int total = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned int len = static_cast<unsigned int>(vec[i].iov_len);
        // Send rejects a length of 0 with -1, so empty buffers are skipped; if every buffer is
        // empty the result is 0.
        if (len == 0)
            continue;
        const int n = Send(static_cast<const char*>(vec[i].iov_base), len);
        if (n > 0) {
            total += n;
            // The next buffer must not follow a partial one, or the stream would have a gap. The
            // caller resumes from the returned count.
            if (static_cast<unsigned int>(n) < len)
                return total;
            continue;
        }
        // Bytes already taken outrank the block or error of this buffer: with buffers of 100 and
        // 200 where the second blocks, the result is 100.
        if (total >= 1)
            return total;
        if (n < 0)
            OSTRA_LOG(LOG_WARN, "this:%p %s : Send failed! vector[%d].iov_base:%p, len:%lu, fd:%d\n",
                      static_cast<void*>(this), kMethod, i, vec[i].iov_base, static_cast<unsigned long>(len), m_sockfd);
        return n;
    }
    return total;
}

int CSslStream::Send_n(const char* buf, unsigned int len, int timeout_us) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Send_n";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : Send_n failed! buf[%p], len[%d], timeout:[%d], fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<const void*>(buf), len, timeout_us, m_sockfd);
        return -1;
    }
    // The first attempt is made whatever the limit is, so a timeout_us of 0 or less amounts to one
    // plain Send.
    int sent = Send(buf, len);
    if (sent < 0)
        return sent;
    const uint64_t start = Ostra::CTime::getCurrentMicroSecond();
    if (timeout_us <= 0)
        return sent;
    while (static_cast<unsigned int>(sent) < len) {
        const int64_t left = left_us(start, timeout_us);
        if (left == 0)
            return sent;
        // A write can need the peer's bytes first (a key update).
        const int r = Platform::PollOne(m_sockfd, m_data->want_read ? POLLIN : POLLOUT, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            OSTRA_LOG(LOG_WARN, "this:%p %s : Send_n select failed, fd:%d, errno:%d,%s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (r == 0)
            return sent;
        if (Platform::TakePollError(m_sockfd, r)) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : Send_n error, fd:%d, socket exception! errno:%d,%s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (!(r & (POLLOUT | POLLIN | POLLHUP)))
            return -1;
        const int n = Send(buf + sent, len - static_cast<unsigned int>(sent));
        if (n < 0)
            return -1;
        // n is 0 when the write blocked again: the position stays, and the next pass offers the
        // same bytes, as OpenSSL requires of a retry.
        sent += n;
    }
    return static_cast<int>(len);
}

// Waits for the first data, not for a full buffer: a positive result can be less than len, and 0
// means no data was read.
int CSslStream::Recv_n(char* buf, unsigned int len, int timeout_us) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Recv_n";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv_n failed! buf[%p], len[%d], timeout:[%d], fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<void*>(buf), len, timeout_us, m_sockfd);
        return -1;
    }
    // Unlike Send_n, this makes no attempt without a positive limit, not even for input already
    // held.
    if (timeout_us <= 0)
        return 0;
    // Input held in the session makes the descriptor look idle.
    if (input_held())
        return Recv(buf, len);
    const uint64_t start = Ostra::CTime::getCurrentMicroSecond();
    for (;;) {
        const int64_t left = left_us(start, timeout_us);
        if (left == 0)
            return 0;
        const int r = Platform::PollOne(m_sockfd, POLLIN, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            OSTRA_LOG(LOG_WARN, "this:%p %s : Recv_n select failed, fd:%d, errno:%d,%s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (r == 0)
            return 0;
        if (Platform::TakePollError(m_sockfd, r)) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : Recv_n error, socket exception! fd:%d, %d,%s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (!(r & (POLLIN | POLLHUP))) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : Recv_n error, fd not set! fd:%d, %d,%s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        const int n = Recv(buf, len);
        // A readable socket need not yield plaintext: part of a record, or a handshake message
        // such as a session ticket, can give 0 from Recv, and the loop then waits on with the time
        // left.
        if (n != 0)
            return n < 0 ? -1 : n;
    }
}

// Decrypted bytes pending, or a whole record read ahead from the socket.
bool CSslStream::input_held() const {
    SSL* ssl = m_data->m_ssl;
    return ssl != nullptr && (SSL_pending(ssl) > 0 || sslSocketBioHoldsRecord(SSL_get_rbio(ssl)));
}

// A write that would block must be repeated with at least the bytes it was
// given: when the first buffer is shorter, they are gathered from the
// following buffers into one.
int CSslStream::send_retry(const iovec* vec, int count) {
    SSslStreamData& d = *m_data;
    d.retry_buf.resize(d.retry_len);
    size_t have = 0;
    // Copies no more than the held amount. With retry_len 300 and buffers of 100 and 250, the
    // whole first buffer and 200 bytes of the second are taken; a result of 300 tells the caller
    // to resume 200 bytes into the second.
    for (int i = 0; i < count && have < d.retry_len; ++i) {
        const size_t take = std::min(static_cast<size_t>(vec[i].iov_len), d.retry_len - have);
        std::memcpy(d.retry_buf.data() + have, vec[i].iov_base, take);
        have += take;
    }
    // The gathered copy lies at another address than the blocked write's buffer, which OpenSSL
    // accepts only with SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER.
    return Send(d.retry_buf.data(), static_cast<unsigned int>(have));
}

// A failed I/O call (`ret` and the errno `err` seen right after it): 0 when
// it would block, else the error report and -1.
int CSslStream::io_failure(int op, int ret, int err, unsigned int len) {
    SSslStreamData& d = *m_data;
    const SslOutcome o = sslOutcome(d.m_ssl, ret, err);
    if (op == OP_PEEK ? (o.cls == SSL_ERROR_WANT_READ || o.cls == SSL_ERROR_WANT_WRITE) : o.would_block) {
        // Send_n polls for POLLIN instead of POLLOUT while this is set.
        d.want_read = o.cls == SSL_ERROR_WANT_READ;
        return 0;
    }
    const ReportLines& lines = kLines[op];
    void* self = static_cast<void*>(this);
    const int level = op != OP_WRITE && peer_hung_up(o.cls, err) ? LOG_INFO : LOG_WARN;
    char text[256];
    if (op == OP_PEEK) {
        OSTRA_LOG(level, lines.cls, self, m_sockfd, o.cls, err, strerror(err));
        while (unsigned long e = ERR_get_error()) {
            ERR_error_string_n(e, text, sizeof text);
            OSTRA_LOG(level, lines.each, self, m_sockfd, text, err, strerror(err));
        }
        OSTRA_LOG(level, lines.end, self, m_sockfd, err, strerror(err));
    } else {
        OSTRA_LOG(level, lines.cls, self, m_sockfd, len, o.cls, err, strerror(err));
        while (unsigned long e = ERR_get_error()) {
            ERR_error_string_n(e, text, sizeof text);
            OSTRA_LOG(level, lines.each, self, m_sockfd, len, text, err, strerror(err));
        }
        OSTRA_LOG(level, lines.end, self, m_sockfd, len, err, strerror(err));
    }
    ERR_clear_error();
    return -1;
}

} // namespace Quorix
} // namespace Darazad
