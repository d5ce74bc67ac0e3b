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

/// A TLS connection driven by the reactor.
///
/// A client calls Connect(remote, local), then registers the stream with its
/// own handler for Write; a helper handler (CProxyHandler) takes that
/// registration over, waits for the TCP connection, runs the client
/// handshake on socket events and only then hands the socket back with a
/// Write registration. The handler's handle_output() (or
/// handle_output_timeout(): any time-out before the end of the handshake is
/// a Write time-out to it) then asks GetConnectStatus(). Afterwards the
/// stream is registered like any socket and its data operations are those
/// of CSslStream: Send(), Recv() and Peek() return 0 when they would have to
/// wait; a Send() that returned 0 must be repeated with at least the same
/// leading bytes. A record is decrypted whole, and the session reads ahead
/// from the socket; input a Recv() leaves in the session keeps the stream
/// reported readable (handle_input() comes again, as for unread bytes of a
/// plain socket) until it is read, so one Recv() per handle_input() is
/// enough.
///
/// The helper handler joins the public pool: construct after the pool
/// exists. Streams handed out by CSslAsyncAcceptor are built without the
/// helper and have finished their handshake. Deleting a stream never blocks
/// the calling thread on the reactor. Options as CSslStream's; option 4 is
/// stored and has no effect (the handshake is bounded by the registration's
/// timeout). One thread at a time per stream.
class QUORIX_EXPORT CSslAsyncStream : public CSock {
public:
    /// A client stream with its helper handler (SOCK_KIND_SSL_ASYNC).
    CSslAsyncStream();
    /// @param withProxy true for a client stream with its helper handler.
    explicit CSslAsyncStream(bool withProxy);
    /// Closes the session and the socket; never blocks on the reactor.
    ~CSslAsyncStream() override;
    CSslAsyncStream(const CSslAsyncStream&) = delete;
    CSslAsyncStream& operator=(const CSslAsyncStream&) = delete;

    /// @name Registration hooks
    /// Registrations of a stream in handshake go to its helper handler.
    /// @{

    /// @param handler the application's handler. @param sock this stream.
    /// @param mask interest bits. @param timeout time limit in microseconds.
    /// @return -1 when the helper took the registration over, else 0.
    int doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) override;
    /// @param handler the application's handler. @param sock this stream.
    /// @param mask bits to drop. @return -1 when the helper took it over, else 0.
    int doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) override;
    /// @param handler the application's handler. @param sock this stream.
    /// @return -1 when the helper took it over, else 0.
    int doProxyRemoveSock(CNetHandler* handler, CSock& sock) override;
    /// @}

    /// Starts the non-blocking TCP connect; register for Write next.
    /// @param remote the server. @param local address to bind first, or null.
    /// @return 0 under way, -1 failed.
    int Connect(const CSockAddr& remote, CSockAddr* local);
    /// One step of the client handshake (the helper calls it).
    /// @return 0 done, -2 waits for the peer, -1 failed.
    int Connect();
    /// Makes the context and session for the handshake.
    /// @return 0, or -1.
    int initSslSession();
    /// @return 0 connected, -1 failed, -2 otherwise.
    int GetConnectStatus();
    /// Encrypts and sends.
    /// @param buf bytes. @param len how many.
    /// @return bytes taken, 0 when it would have to wait, -1 on failure.
    int Send(const char* buf, unsigned int len);
    /// Bytes at the start of the last Send() (or WriteV()) that returned 0,
    /// held encrypted by the TLS library, as CSslStream::GetHeldSendBytes().
    /// @return that count, 0 when none. The stream's writing thread.
    unsigned int GetHeldSendBytes() const;
    /// Receives decrypted bytes.
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @return bytes received, 0 when none are ready, -1 on failure or close.
    int Recv(char* buf, unsigned int len);
    /// @return decrypted bytes ready to read, 0 when none, -1 on failure.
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
    /// Sets an option (as CSslStream::SetOption()); before Connect().
    /// @param option the option id. @param type its type bits. @param value its value.
    /// @return 0, or -1 when a copy cannot be made.
    int SetOption(int option, int type, void* value);
    /// As SetOption(int, int, void*) with a length.
    /// @param option the option id. @param type its type bits.
    /// @param value its value. @param len bytes of @p value.
    /// @return 0, or -1.
    int SetOption(int option, int type, void* value, int len);
    /// Reads option 0, as CSslStream::GetOption().
    /// @param option 0. @param[out] type the session mode.
    /// @param[out] value the session index with mode bit 4. @param len not touched.
    /// @return 0.
    int GetOption(int option, int& type, void* value, int& len);
    /// The peer's certificate.
    /// @param[out] cert receives it.
    /// @return 0; -1 with no session or a null @p cert; -2 when the peer sent none.
    int GetPeerCert(CSslX509* cert);
    /// Presents "cacert.pem" and "privkey.pem" from a directory.
    /// @param dir the directory. @return 0, or -1.
    int SetPemPath(const char* dir);
    /// Turns Nagle's algorithm off (TCP_NODELAY set) or on again, so that a
    /// small record leaves at once instead of waiting for the peer's
    /// acknowledgement of the one before.
    /// @param on true sets TCP_NODELAY.
    /// @return 0, or -1 (logged).
    int SetSockNoDelay(bool on);
    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// SO_SNDBUF. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// SO_RCVBUF. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);

    /// Client sessions of the asynchronous streams by session id, apart from CSslStream's.
    static CSessionCache s_session_cache_id;
    /// Client sessions of the asynchronous streams as tickets.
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
