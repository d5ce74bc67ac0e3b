/*
 * Runs one outgoing HTTP pull as a chain of reactor callbacks under m_lock. connect() registers
 * the socket for writing, handle_output() sends the GET and turns to reading, and handle_input()
 * collects the head, publishes the stream and feeds the body to its input. A failure on the way
 * goes through end(), which drops stream and socket together and arms the timer that leads back to
 * connect(). So m_sock is set only during an attempt, and m_stream only once a 200 head was
 * accepted.
 */
#include "HttpIngest.h"

#include "HttpRequest.h"
#include "PeerText.h"
#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

using Darazad::Quorix::CSockStream;

namespace LiveRelay {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kLastBackoff{10000};
// A pull that lasted this long starts the back-off over.
constexpr std::chrono::seconds kLasting{10};
constexpr int kConnectTimeoutUs = 5 * 1000 * 1000;
constexpr unsigned long long kLookupMs = 2000;
constexpr size_t kMaxHead = 16384;
constexpr unsigned int kReadChunk = 64 * 1024;
constexpr int kReadsPerCall = 16;

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Capped at 2000000 ms, which makes 2000000000 us and still fits a 32-bit int (at most
// 2147483647); a longer timeout would overflow.
int usOf(std::chrono::milliseconds t) { return static_cast<int>(std::min<int64_t>(t.count(), 2000000) * 1000); }

} // namespace

HttpIngest::HttpIngest(StreamRegistry& streams, const HttpPull& pull, const std::string& originKey,
                       std::chrono::milliseconds timeout)
    : m_streams(streams), m_pull(pull), m_originKey(originKey), m_timeout(timeout),
      m_where("http://" + urlHost(pull.host) + ":" + std::to_string(pull.port) +
              pull.target.substr(0, pull.target.find('?'))),
      m_backoff(kFirstBackoff) {}

HttpIngest::~HttpIngest() = default;

// Succeeds even when the first connection fails, as end() has then planned the next call.
bool HttpIngest::start() {
    Lock l(m_lock);
    connect(l);
    return true;
}

void HttpIngest::stop() {
    {
        Lock l(m_lock);
        m_stopping = true;
        if (m_sock)
            RemoveSock(*m_sock);
    }
    // Runs with m_lock released: callbacks take the same lock, so one still running could not
    // finish while it was held. One that gets the lock now finds m_stopping set, and end() arms no
    // new timer.
    closeAndWait();
    if (m_stream) {
        m_stream->input().finish();
        m_streams.unpublish(m_stream);
    }
    m_stream.reset();
    m_sock.reset();
}

std::string HttpIngest::describe() const { return "the stream " + m_pull.name + " pulled from " + m_where; }

int HttpIngest::handle_output(int fd) {
    Lock l(m_lock);
    // Turns away a callback for a socket that has been dropped or replaced since.
    if (!m_sock || m_sock->GetHandle() != fd)
        return -1;
    if (m_sock->GetConnectStatus() != 0) {
        end(l, "could not be reached");
        return -1;
    }
    std::string target = m_pull.target;
    if (!m_originKey.empty())
        target += std::string(target.find('?') == std::string::npos ? "?" : "&") + "key=" + percentEncode(m_originKey);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + urlHost(m_pull.host) + ":" +
                                std::to_string(m_pull.port) +
                                "\r\nUser-Agent: quorix-live-relay\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    // A fresh connection takes a request this small at once.
    if (m_sock->Send_n(request.data(), static_cast<unsigned int>(request.size()), 100 * 1000) !=
        static_cast<int>(request.size())) {
        end(l, "did not take the request");
        return -1;
    }
    // A connected socket with room in its send buffer stays writable, so leaving the write mask on
    // would keep calling this handler.
    UnregisterSock(*m_sock, Darazad::Quorix::MASK_WRITE);
    RegisterSock(*m_sock, Darazad::Quorix::MASK_READ, usOf(m_timeout));
    return usOf(m_timeout);
}

int HttpIngest::handle_output_timeout(int fd) {
    Lock l(m_lock);
    if (m_sock && m_sock->GetHandle() == fd)
        end(l, "did not answer the connection in time");
    return 0;
}

int HttpIngest::handle_input(int fd) {
    Lock l(m_lock);
    if (!m_sock || m_sock->GetHandle() != fd)
        return -1;
    std::vector<uint8_t> buf(kReadChunk);
    // At most 16 reads of 64 KiB, 1 MiB a call, so that a fast origin cannot keep this thread and
    // m_lock to itself.
    for (int i = 0; i < kReadsPerCall; ++i) {
        const int n = m_sock->Recv(reinterpret_cast<char*>(buf.data()), kReadChunk);
        if (n == 0)
            break;
        if (n < 0) {
            end(l, m_stream ? "ended" : "closed before answering");
            return -1;
        }
        const uint8_t* bytes = buf.data();
        size_t len = static_cast<size_t>(n);
        if (!m_stream) {
            m_head.append(reinterpret_cast<const char*>(bytes), len);
            // Searches all that has come so far, as the empty line may be split between two reads.
            const size_t headEnd = m_head.find("\r\n\r\n");
            if (headEnd == std::string::npos) {
                if (m_head.size() > kMaxHead) {
                    end(l, "sent too long a response head");
                    return -1;
                }
                continue;
            }
            if (!takeHead(l, headEnd))
                return -1;
            // The read that completes the head may carry the first body bytes; they are copied out
            // before m_head is cleared.
            const std::string rest = m_head.substr(headEnd + 4);
            m_head.clear();
            feedBody(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
        } else {
            feedBody(bytes, len);
        }
        // Stays Body when the response is not chunked, since after connect() only the chunked
        // branch of feedBody() sets it.
        if (m_chunkState != ChunkedDecoder::State::Body) {
            end(l, m_chunkState == ChunkedDecoder::State::Ended ? "ended" : "sent a broken chunked body");
            return -1;
        }
    }
    return usOf(m_timeout);
}

int HttpIngest::handle_input_timeout(int fd) {
    Lock l(m_lock);
    if (m_sock && m_sock->GetHandle() == fd)
        end(l, "sent nothing in time");
    return 0;
}

int64_t HttpIngest::handle_timeout(long) {
    Lock l(m_lock);
    if (!m_stopping && !m_sock)
        connect(l);
    return -1; // once
}

void HttpIngest::connect(const Lock& held) {
    auto sock = std::make_unique<CSockStream>();
    std::unique_ptr<Darazad::Quorix::CSockAddr> remote = makeAddress(m_pull.host, m_pull.port);
    if (!remote) {
        auto named = std::make_unique<Darazad::Quorix::CSockAddrStorage>();
        if (named->SetDomainName(m_pull.host.c_str(), static_cast<unsigned short>(m_pull.port),
                                 Darazad::Quorix::LOOKUP_SOCK_STREAM, kLookupMs, Darazad::Quorix::QRX_NO_PRIORITY) == 0)
            remote = std::move(named);
    }
    // Reset before the attempt can fail: end() logs m_bytes, and leftovers of the last head or
    // chunk state would spoil the next response.
    m_head.clear();
    m_chunked = false;
    m_chunks = ChunkedDecoder();
    m_chunkState = ChunkedDecoder::State::Body;
    m_bytes = 0;
    m_since = std::chrono::steady_clock::now();
    // The new socket is still local here, so on failure end() finds m_sock null and has nothing to
    // unregister.
    if (!remote || sock->Connect(*remote, nullptr) != 0) {
        m_sock.reset();
        end(held, remote ? "could not be called" : "has a host name that does not resolve");
        return;
    }
    m_sock = std::move(sock);
    if (RegisterSock(*m_sock, Darazad::Quorix::MASK_WRITE, kConnectTimeoutUs) != 0)
        end(held, "could not be watched");
}

bool HttpIngest::takeHead(const Lock& held, size_t headEnd) {
    const std::string head = m_head.substr(0, headEnd);
    // In "HTTP/1.1 200 OK" the space is at 8, and the three characters from 9 are "200". A head
    // without a space leaves the status empty and is refused.
    const size_t sp = head.find(' ');
    const std::string status = sp == std::string::npos ? std::string() : head.substr(sp + 1, 3);
    if (head.compare(0, 5, "HTTP/") != 0 || status != "200") {
        end(held, "answered " + printableText(head.substr(0, head.find('\r')), 60));
        return false;
    }
    // Lowered because header names may come in any case; the leading CRLF ties the match to the
    // start of a line.
    m_chunked = lower(head).find("\r\ntransfer-encoding: chunked") != std::string::npos;
    std::string why;
    m_stream = m_streams.publish(m_pull.name, why);
    if (!m_stream) {
        end(held, "cannot be published: " + why);
        return false;
    }
    sayInfo("pulling %s from %s", m_pull.name.c_str(), m_where.c_str());
    return true;
}

void HttpIngest::feedBody(const uint8_t* bytes, size_t len) {
    // Counts what came over the wire, so for a chunked body the chunk framing is included.
    m_bytes += len;
    if (!m_chunked) {
        m_stream->input().feed(bytes, len);
        return;
    }
    m_chunkState = m_chunks.feed(bytes, len, [&](const uint8_t* data, size_t n) { m_stream->input().feed(data, n); });
}

void HttpIngest::end(const Lock&, const std::string& why) {
    // Worked out before m_stream is reset below. A pull that was never published does not count as
    // lasting, however long it took.
    const bool lasted = m_stream && std::chrono::steady_clock::now() - m_since >= kLasting;
    if (m_stream) {
        m_stream->input().finish(); // its last frame is complete
        m_streams.unpublish(m_stream);
        m_stream.reset();
    }
    if (m_sock) {
        RemoveSock(*m_sock);
        m_sock.reset();
    }
    // The waits run 500, 1000, 2000, 4000, 8000 and then 10000 ms. The doubling comes after the
    // log line and the timer have used the current value, so a lasting pull is followed by a wait
    // of 500 ms.
    if (lasted)
        m_backoff = kFirstBackoff;
    sayInfo("%s %s after %llu bytes; calling again in %.1f s", m_where.c_str(), why.c_str(),
            static_cast<unsigned long long>(m_bytes), static_cast<double>(m_backoff.count()) / 1000);
    if (!m_stopping)
        SetTimer(static_cast<int64_t>(m_backoff.count()) * 1000);
    m_backoff = std::min(m_backoff * 2, kLastBackoff);
}

} // namespace LiveRelay
