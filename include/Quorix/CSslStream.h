#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <cstdint>
#include <sys/uio.h>

struct ssl_st; // the TLS library's session, opaque here

namespace Darazad {
namespace Quorix {

class CSessionCache;
class CSockAddr;
class CSockStream;
class CSslX509;
struct SSslStreamData;

/// A TLS connection over TCP.
///
/// Connect() does the TCP connect and the TLS client handshake in blocking
/// mode, both together bounded by the handshake time limit; afterwards the
/// descriptor is non-blocking: Send(), Recv() and Peek() return 0 when they
/// would have to wait, Send_n() and Recv_n() wait with a limit. Writes go
/// out with MSG_NOSIGNAL: a peer that has gone away gives an error, never
/// SIGPIPE. Closed by deleting it (CSock::Close() refuses TLS sockets).
/// One thread at a time. Handshake failures are logged at Warn ("SSL_connect
/// failed", with the TLS library's error text).
///
/// Options (SetOption()):
/// | option | `type` | `value` |
/// |---|---|---|
/// | 0 session reuse | bit 1 session-id cache (else ticket cache), bit 2 allow tickets, bit 4 key by session index; 0 off | with bit 4: `unsigned int*` index |
/// | 1 certificate | bit 1 verify the peer against the object's trusted CAs, bit 2 present the object's certificate | `CSslX509*`, ownership passes |
/// | 3 cipher list (TLS 1.2 and below) | 1 use `value`, else the built-in list | OpenSSL cipher-list text |
/// | 4 handshake time limit | 0 | `int*` milliseconds |
/// | 5 key password | ignored | text (or `len` bytes) |
/// | 6 server name (SNI) | ignored | host name |
class QUORIX_EXPORT CSslStream : public CSock {
public:
    /// An unconnected stream (SOCK_KIND_SSL_STREAM).
    CSslStream();
    /// Shuts the session down, saves it for reuse when asked, and closes.
    ~CSslStream() override;
    CSslStream(const CSslStream&) = delete;
    CSslStream& operator=(const CSslStream&) = delete;

    /// TCP connect and client handshake.
    /// @param remote the server. @param local address to bind first, or null.
    /// @return 0, or -1 (logged at Warn).
    int Connect(const CSockAddr& remote, CSockAddr* local);
    /// Client handshake over a connected TCP stream.
    /// @param stream on success this object takes its descriptor and
    ///        deletes it; on failure the caller keeps it.
    /// @return 0, or -1.
    int Connect(CSockStream* stream);

    /// Encrypts and sends.
    /// @param buf bytes. @param len how many.
    /// @return bytes taken, 0 when it would have to wait, -1 on failure.
    int Send(const char* buf, unsigned int len);
    /// Bytes at the start of the last Send (or WriteV) that returned 0: the
    /// TLS library holds them encrypted in a record that must go out whole,
    /// so the next write must start with them again.
    /// @return that count, 0 when none. The stream's writing thread.
    unsigned int GetHeldSendBytes() const;
    /// Receives decrypted bytes, at most one record's worth.
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @return bytes received, 0 when none are ready, -1 on failure or close.
    int Recv(char* buf, unsigned int len);
    /// @return decrypted bytes ready to read, 0 when none (would wait), -1 on failure.
    int Peek();
    /// Sends the buffers in order.
    /// @param vec buffers. @param count how many.
    /// @return bytes taken, 0 when it would have to wait, -1 on failure.
    int WriteV(const iovec* vec, int count);
    /// Sends as much as goes out within a time limit.
    /// @param buf bytes. @param len how many. @param timeout_us limit in microseconds.
    /// @return bytes sent, -1 on failure.
    int Send_n(const char* buf, unsigned int len, int timeout_us);
    /// Waits for data and returns after the first read.
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @param timeout_us limit in microseconds.
    /// @return bytes received, 0 when nothing came in time, -1 on failure.
    int Recv_n(char* buf, unsigned int len, int timeout_us);

    /// Sets an option (table in the class notes); takes effect at the next Connect().
    /// @param option the option id. @param type its type bits. @param value its value.
    /// @return 0 for every option id (unknown ones are logged at Warn), -1
    ///         only when a copy cannot be made.
    int SetOption(int option, int type, void* value);
    /// As SetOption(int, int, void*) with a length for text and bytes.
    /// @param option the option id. @param type its type bits.
    /// @param value its value. @param len bytes of @p value.
    /// @return 0, or -1 when a copy cannot be made.
    int SetOption(int option, int type, void* value, int len);
    /// Reads option 0.
    /// @param option 0 (others are logged and left alone).
    /// @param[out] type the session mode.
    /// @param[out] value with mode bit 4: the session index, as `unsigned int`.
    /// @param len not touched.
    /// @return 0.
    int GetOption(int option, int& type, void* value, int& len);
    /// The peer's certificate.
    /// @param[out] cert receives it.
    /// @return 0; -1 with no session or a null @p cert; -2 when the peer sent none.
    int GetPeerCert(CSslX509* cert);
    /// Presents "cacert.pem" and "privkey.pem" from a directory.
    /// @param dir the directory.
    /// @return 0, or -1.
    int SetPemPath(const char* dir);

    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// SO_SNDBUF. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// SO_RCVBUF. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);

    /// Client sessions of every stream of the process, kept by session id.
    static CSessionCache s_session_cache_id;
    /// Client sessions of every stream of the process, kept as tickets.
    static CSessionCache s_session_cache_ticket;

private:
    friend class CSslAcceptor;
    friend class CSslAsyncStream; // its TLS engine
    friend class CProxyHandler;
    friend class CProxyAcceptHandler;

    int set_option(int option, int type, void* value, int len, bool counted);
    int connect_within(CSockStream* stream, unsigned long long deadline_ms);
    int prepare_client(CSockStream* stream, const char* method);
    int init_ssl_ctx();
    int init_ssl(int fd);
    int certificate_setup();
    int session_setup();
    void set_sock_timeout(unsigned long long deadline_ms);
    void set_session(CSockStream* stream);
    void save_session();
    void drop_session_objects();
    int SetStream(CSockStream* stream);
    int SetSsl(ssl_st* ssl);
    int io_failure(int op, int ret, int err, unsigned int len);
    int send_retry(const iovec* vec, int count);
    // Input the session holds that no socket event announces.
    bool input_held() const;

    SSslStreamData* m_data;
};

} // namespace Quorix
} // namespace Darazad
