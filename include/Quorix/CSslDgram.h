#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

struct ssl_st;     // the TLS library's session, opaque here
struct ssl_ctx_st; // its context

namespace Darazad {
namespace Quorix {

class CSessionCache;
class CSockAddr;
struct SSslDgramData;

// DTLS over one UDP socket that talks to one peer (IPv4 or IPv6). Connect
// (client) and Accept/AcceptX (server) run the handshake in blocking mode,
// bounded by option 4 or else by DTLS's own retransmission rules; afterwards the socket is
// non-blocking: Send and Recv return 0 when they would have to wait. One
// object serves one peer; a server that talks to several uses one object,
// and one socket, per peer.
//
// The server answers a first ClientHello with a HelloVerifyRequest that
// carries a cookie (an HMAC of the client's address under a secret of the
// process), so that a forged sender address gets no more than that small
// answer, and connects its socket to the client that returned the cookie:
// datagrams from elsewhere never reach the session. Every send is made
// with MSG_NOSIGNAL. Sessions are reused through class-wide caches; tickets
// are sealed with keys made once per process by Init. One thread at a time.
//
// Options (SetOption): 0 session reuse (type: 0 off, bit 1 session-id cache
// on the client, else the ticket cache, bit 2 allow tickets; `value` points
// to the session flags: bit 1 leaves the port out of the client's key),
// 1 certificate (type: bit 1 verify the peer, bit 2 present the object's
// certificate; `value` a CSslX509* whose ownership passes), 3 cipher list
// (type 1: `value` text), 4 handshake time limit (type 0 or 1: `value`
// points to an int of ms; Connect, Accept and AcceptX, the wait for the
// client included, fail with -1 once it has passed; 0, the default, leaves
// the handshake to DTLS's retransmission rules, which give up after about
// 8 minutes).
class QUORIX_EXPORT CSslDgram : public CSock {
public:
    // The process's ticket keys, made once at library start-up; 0 (also when
    // already made) or -1.
    static int Init();

    CSslDgram();
    ~CSslDgram() override;
    CSslDgram(const CSslDgram&) = delete;
    CSslDgram& operator=(const CSslDgram&) = delete;

    // Opens the UDP socket on `local` (server side, before AcceptX). 0 or -1.
    int Open(const CSockAddr* local, bool reuse);
    // Opens a socket (bound to `local` when given), connects it to `remote`
    // and runs the client handshake. 0 or -1 (the socket is closed again).
    int Connect(const CSockAddr* remote, const CSockAddr* local);
    // Open, then AcceptX; on failure the socket is closed again.
    int Accept(const CSockAddr* local, bool reuse, const CSockAddr* remote);
    // The server handshake on the opened socket with `remote` (or, when null,
    // the first client that completes the cookie exchange). On failure the
    // socket stays open.
    int AcceptX(const CSockAddr* remote);

    // One record. Bytes sent, 0 when it would have to wait, -1 on failure.
    int Send(const char* buf, unsigned int len);
    // At most one record's decrypted bytes; 0 when none has arrived.
    int Recv(char* buf, unsigned int len);

    // Always 0.
    int SetOption(int option, int type, void* value);

    int GetSockSendBuf();
    int SetSockSendBuf(unsigned int size);
    int GetSockRecvBuf();
    int SetSockRecvBuf(unsigned int size);

    // Client sessions of every DTLS object of the process.
    static CSessionCache s_cli_sess_cache_id;
    static CSessionCache s_cli_sess_cache_ticket;

private:
    int open(const CSockAddr* local, bool reuse);
    int accept(const CSockAddr* remote);
    int option_valid();
    ssl_ctx_st* init_ssl_ctx(int isServer);
    int certificate_setup(ssl_ctx_st* ctx);
    int session_setup(ssl_ctx_st* ctx, int isServer);
    int init_connect_ssl();
    int init_accept_ssl();
    int listen_peer();
    void set_session(ssl_st* ssl, const char* ip, int port);
    void save_session(ssl_st* ssl, const char* ip, int port);
    void handshake_done();
    void drop_session_objects();
    void close_socket();
    int io_failure(const char* method, const char* what, int ret, unsigned int len, const char* buf);

    SSslDgramData* m_data;
};

} // namespace Quorix
} // namespace Darazad
