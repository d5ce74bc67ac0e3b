#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <cstdint>
#include <sys/uio.h>

struct ssl_st; // the TLS library's session, opaque here

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CProxyHandler;
class CSessionCache;
class CSockAddr;
class CSockStream;
class CSslX509;
struct SSslAsyncStreamData;

// A TLS connection driven by the reactor. A client calls Connect(remote,
// local), then registers the stream with its own handler for Write; a helper
// handler (CProxyHandler) takes that registration over, waits for the TCP
// connection, runs the client handshake on socket events and only then hands
// the socket back with a Write registration. The handler's handle_output
// (or handle_output_timeout: any time-out before the end of the handshake
// is a Write time-out to it) then asks GetConnectStatus. Afterwards the
// stream is registered like any socket and its data operations are those of
// CSslStream: Send, Recv and Peek return 0 when they would have to wait; a
// Send that returned 0 must be repeated with at least the same leading bytes.
// A record is decrypted whole, and the session reads ahead from the socket;
// input a Recv leaves in the session (decrypted bytes, or a whole record
// read with the one before it) keeps the stream reported readable
// (handle_input comes again, as for unread bytes of a plain socket) until
// it is read, so one Recv per handle_input is enough.
//
// The helper handler joins the public pool: construct after the pool exists.
//
// Streams handed out by CSslAsyncAcceptor are built without the helper and
// have finished their handshake. Deleting a stream never blocks the calling
// thread on the reactor. Options as CSslStream's; option 4 is stored and has
// no effect (the handshake is bounded by the registration's timeout).
class QUORIX_EXPORT CSslAsyncStream : public CSock {
public:
    CSslAsyncStream();
    // With the helper handler only when `withProxy` is true.
    explicit CSslAsyncStream(bool withProxy);
    ~CSslAsyncStream() override;
    CSslAsyncStream(const CSslAsyncStream&) = delete;
    CSslAsyncStream& operator=(const CSslAsyncStream&) = delete;

    // Registrations of a stream in handshake go to its helper handler.
    int doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) override;
    int doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) override;
    int doProxyRemoveSock(CNetHandler* handler, CSock& sock) override;

    // Starts the non-blocking TCP connect: 0 under way, -1 failed.
    int Connect(const CSockAddr& remote, CSockAddr* local);
    // One step of the client handshake: 0 done, -2 waits for the peer, -1 failed.
    int Connect();
    // Context and session for the handshake: 0 or -1.
    int initSslSession();
    // 0 connected, -1 failed, -2 otherwise.
    int GetConnectStatus();

    int Send(const char* buf, unsigned int len);
    /// As CSslStream::GetHeldSendBytes.
    unsigned int GetHeldSendBytes() const;
    int Recv(char* buf, unsigned int len);
    int Peek();
    int WriteV(const iovec* vec, int count);
    int Send_n(const char* buf, unsigned int len, int timeout_us);
    int Recv_n(char* buf, unsigned int len, int timeout_us);

    int SetOption(int option, int type, void* value);
    int SetOption(int option, int type, void* value, int len);
    int GetOption(int option, int& type, void* value, int& len);
    int GetPeerCert(CSslX509* cert);
    int SetPemPath(const char* dir);

    /// Turns Nagle's algorithm off (`on` true: TCP_NODELAY set) or on again,
    /// so that a small record leaves at once instead of waiting for the
    /// peer's acknowledgement of the one before. 0, or -1 (logged).
    int SetSockNoDelay(bool on);

    int GetSockSendBuf();
    int SetSockSendBuf(unsigned int size);
    int GetSockRecvBuf();
    int SetSockRecvBuf(unsigned int size);

    // Client sessions of the asynchronous streams, apart from CSslStream's.
    static CSessionCache s_session_cache_id;
    static CSessionCache s_session_cache_ticket;

private:
    friend class CProxyHandler;
    friend class CProxyAcceptHandler;

    int SetSsl(ssl_st* ssl);
    int SetStream(CSockStream* stream);
    void report_held_input();
    int register_holding(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout);

    SSslAsyncStreamData* m_data;
};

} // namespace Quorix
} // namespace Darazad
