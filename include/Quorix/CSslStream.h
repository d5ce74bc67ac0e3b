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

// A TLS connection over TCP. Connect does the TCP connect and the TLS client
// handshake in blocking mode, both together bounded by the handshake time
// limit; afterwards the descriptor is non-blocking: Send, Recv and Peek
// return 0 when they would have to wait, Send_n and Recv_n wait with a limit.
// Writes go out with MSG_NOSIGNAL: a peer that has gone away gives an error,
// never SIGPIPE. Closed by deleting it (CSock::Close refuses TLS sockets).
// One thread at a time.
//
// Options (SetOption): 0 session reuse (type: bit 1 session-id cache, else
// ticket cache; bit 2 allow tickets; bit 4 key by session index, `value`
// points to the index), 1 certificate (type: bit 1 verify the peer, bit 2
// present the object's certificate; `value` a CSslX509* whose ownership
// passes), 3 cipher list (type 1: `value` text), 4 handshake time limit
// (type 0: `value` points to int ms), 5 key password, 6 server name.
class QUORIX_EXPORT CSslStream : public CSock {
public:
    CSslStream();
    ~CSslStream() override;
    CSslStream(const CSslStream&) = delete;
    CSslStream& operator=(const CSslStream&) = delete;

    // TCP connect (bound to `local` when given) and client handshake. 0 or -1.
    int Connect(const CSockAddr& remote, CSockAddr* local);
    // Client handshake over a connected TCP stream. On success this object
    // takes the descriptor and deletes `stream`; on failure the caller keeps it.
    int Connect(CSockStream* stream);

    int Send(const char* buf, unsigned int len);
    /// Bytes at the start of the last Send (or WriteV) that returned 0: the
    /// TLS library holds them encrypted in a record that must go out whole,
    /// so the next write must start with them again. 0 when none.
    unsigned int GetHeldSendBytes() const;
    // At most one record's worth of decrypted bytes; 0 when none is ready.
    int Recv(char* buf, unsigned int len);
    // Decrypted bytes ready to read, 0 when none (would wait), -1 on failure.
    int Peek();
    int WriteV(const iovec* vec, int count);
    int Send_n(const char* buf, unsigned int len, int timeout_us);
    // Waits up to `timeout_us` for data and returns after the first read.
    int Recv_n(char* buf, unsigned int len, int timeout_us);

    // 0 for every option id, -1 only when a copy cannot be made.
    int SetOption(int option, int type, void* value);
    int SetOption(int option, int type, void* value, int len);
    // Option 0: the session mode into `type`, with bit 4 the index into
    // *(unsigned int*)value.
    int GetOption(int option, int& type, void* value, int& len);
    // 0 and the peer's certificate in `cert`; -1 no session or null `cert`;
    // -2 the peer sent none.
    int GetPeerCert(CSslX509* cert);
    // Directory with "cacert.pem" and "privkey.pem" to present.
    int SetPemPath(const char* dir);

    int GetSockSendBuf();
    int SetSockSendBuf(unsigned int size);
    int GetSockRecvBuf();
    int SetSockRecvBuf(unsigned int size);

    // Client sessions of every stream of the process, by session-id or ticket.
    static CSessionCache s_session_cache_id;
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
