#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CProxyAcceptHandler;
class CSockAddr;
class CSslAsyncStream;

/// A listening TLS socket driven by the reactor.
///
/// The application opens it and registers it with its own handler for Read;
/// a helper handler (CProxyAcceptHandler) takes that registration over,
/// accepts the TCP connections and runs their server handshakes on socket
/// events. The application's handle_input(listening fd) is called whenever
/// a handshake has ended, well or badly; it then calls Accept() until null
/// and receives each finished connection, oldest first, as a ready
/// CSslAsyncStream. A failed handshake is logged at Warn with the TLS
/// library's reason.
///
/// The helper handler joins the public pool: construct after the pool
/// exists. Running and finished connections together are bounded by the
/// backlog (default 128); while it is full no connection is taken from the
/// kernel's queue. Each handshake has its own time limit (option 4, default
/// 5000 ms). Client-initiated renegotiation is refused.
///
/// Options (SetOption(), made before Open()):
/// | option | `type` | `value` |
/// |---|---|---|
/// | 0 session | not 0: server session cache; bit 2 tickets | unused |
/// | 1 certificate | bit 1 require and verify client certificates, bit 2 present the object's certificate | `CSslX509*`, ownership passes |
/// | 2 protocol ban | bits OR-ed in: 1 SSL 2.0, 2 SSL 3.0, 4 TLS 1.0, 8 TLS 1.1 (default 3) | unused |
/// | 3 cipher list (TLS 1.2 and below) | 1 use `value` | OpenSSL cipher-list text |
/// | 4 handshake time limit | 1 | `int*` milliseconds |
/// | 5 key password | ignored | text (or `len` bytes) |
/// | 7 handshakes in flight from one peer address | the cap; 0 none (the default) | unused |
/// | 8 TCP_NODELAY on every accepted connection | not 0 sets it (off by default) | unused |
///
/// Option 7: a connection beyond its address's cap is closed as soon as it
/// is accepted, so that a flood from a few addresses cannot fill the backlog
/// that every other client waits behind.
class QUORIX_EXPORT CSslAsyncAcceptor : public CSock {
public:
    /// A closed acceptor with its helper handler (SOCK_KIND_SSL_ASYNC).
    CSslAsyncAcceptor();
    /// Closes the helper, the queued connections and the listening socket.
    ~CSslAsyncAcceptor() override;
    CSslAsyncAcceptor(const CSslAsyncAcceptor&) = delete;
    CSslAsyncAcceptor& operator=(const CSslAsyncAcceptor&) = delete;

    /// @name Registration hooks
    /// The acceptor's registrations go to its helper handler.
    /// @{

    /// @param handler the application's handler. @param sock this acceptor.
    /// @param mask interest bits. @param timeout time limit in microseconds.
    /// @return -1 (taken over).
    int doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) override;
    /// @param handler the application's handler. @param sock this acceptor.
    /// @param mask bits to drop. @return -1 (taken over).
    int doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) override;
    /// @param handler the application's handler. @param sock this acceptor.
    /// @return -1 (taken over).
    int doProxyRemoveSock(CNetHandler* handler, CSock& sock) override;
    /// @}

    /// Open(@p local, true).
    /// @param local address and port to listen on. @return 0, or -1.
    int Open(const CSockAddr& local);
    /// Binds and listens. A certificate is compulsory (SetPemPath() or option 1).
    /// @param local address and port to listen on. @param reuse SO_REUSEADDR.
    /// @return 0, or -1.
    int Open(const CSockAddr& local, bool reuse);
    /// The oldest finished connection.
    /// @param[out] peer its peer's address, or null.
    /// @return the stream, owned by the caller; null when none is ready.
    CSslAsyncStream* Accept(CSockAddr* peer);
    /// Bounds running and finished connections together.
    /// @param backlog connections (default 128). @return 0, or -1.
    int SetBacklog(unsigned int backlog);
    /// Presents "cacert.pem" and "privkey.pem" from a directory.
    /// @param dir the directory. @return 0, or -1.
    int SetPemPath(const char* dir);
    /// Asks clients for a certificate and verifies it.
    /// @param verify true to require one.
    void SetCertVerityPeer(bool verify);
    /// Sets an option (table in the class notes).
    /// @param option the option id. @param type its type bits. @param value its value.
    /// @return 0 for every option id (unknown ones are logged at Warn), -1
    ///         only when a copy cannot be made.
    int SetOption(int option, int type, void* value);
    /// As SetOption(int, int, void*) with a length.
    /// @param option the option id. @param type its type bits.
    /// @param value its value. @param len bytes of @p value.
    /// @return 0, or -1.
    int SetOption(int option, int type, void* value, int len);
    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// SO_SNDBUF of the listening socket. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// SO_RCVBUF of the listening socket. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);

private:
    CProxyAcceptHandler* m_hsproxy;
};

} // namespace Quorix
} // namespace Darazad
