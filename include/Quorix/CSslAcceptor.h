#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

struct ssl_st; // the TLS library's session, opaque here
struct ssl_ctx_st;

namespace Darazad {
namespace Quorix {

class CSockAddr;
class CSockStream;
class CSslStream;
struct SSslAcceptorData;
struct SslSettings;

/// A listening TLS socket for applications that accept on their own threads.
///
/// Accept() waits for a TCP connection, then runs the server handshake
/// within the handshake time limit (default 5000 ms) and hands the
/// connection out as a ready, non-blocking CSslStream. The server context is
/// built at the first Accept() and kept; it is rebuilt only when a setting
/// changed since. A certificate is compulsory (SetPemPath() or option 1;
/// without one: "server need the certificate compulsorily" at Error). One
/// thread accepts at a time. Handshake failures are logged at Warn.
///
/// Options (SetOption()):
/// | option | `type` | `value` |
/// |---|---|---|
/// | 0 session | not 0: server session cache; bit 2 tickets | unused |
/// | 1 certificate | bit 1 require and verify client certificates, bit 2 present the object's certificate | `CSslX509*`, ownership passes |
/// | 2 protocol ban | bits OR-ed in: 1 SSL 2.0, 2 SSL 3.0, 4 TLS 1.0, 8 TLS 1.1 (default 3) | unused |
/// | 3 cipher list (TLS 1.2 and below) | 1 use `value` | OpenSSL cipher-list text |
/// | 4 handshake time limit | 1 | `int*` milliseconds |
/// | 5 key password | ignored | text (or `len` bytes) |
class QUORIX_EXPORT CSslAcceptor : public CSock {
public:
    /// A closed acceptor (SOCK_KIND_ACCEPTOR).
    CSslAcceptor();
    /// Closes the listening socket and frees the context.
    ~CSslAcceptor() override;
    CSslAcceptor(const CSslAcceptor&) = delete;
    CSslAcceptor& operator=(const CSslAcceptor&) = delete;

    /// Open(@p local, true).
    /// @param local address and port to listen on. @return 0, or -1.
    int Open(const CSockAddr& local);
    /// Binds and listens (backlog 1024).
    /// @param local address and port to listen on. @param reuse SO_REUSEADDR.
    /// @return 0, or -1.
    int Open(const CSockAddr& local, bool reuse);

    /// Server handshake over an accepted TCP stream.
    /// @param[out] out receives the connection.
    /// @param stream the TCP connection; always consumed (deleted).
    /// @return 0 with @p out connected, or -1.
    int Accept(CSslStream& out, CSockStream* stream);
    /// Waits for a TCP connection, then does the handshake.
    /// @param[out] out receives the connection. @param[out] peer its address, or null.
    /// @return 0, or -1.
    int Accept(CSslStream& out, CSockAddr* peer);
    /// As Accept(CSslStream&, CSockAddr*) into a new stream.
    /// @param[out] peer the peer's address, or null.
    /// @return the stream, owned by the caller; null on failure.
    CSslStream* Accept(CSockAddr* peer);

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
    /// As SetOption(int, int, void*) with a length for text and bytes.
    /// @param option the option id. @param type its type bits.
    /// @param value its value. @param len bytes of @p value.
    /// @return 0, or -1.
    int SetOption(int option, int type, void* value, int len);

    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// SO_SNDBUF. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// SO_RCVBUF. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);

private:
    friend class CProxyAcceptHandler; // its context and settings
    ssl_ctx_st*& ctx_ref();
    const SslSettings& settings() const;

    int set_option(int option, int type, void* value, int len, bool counted);
    int option_valid();
    int init_ssl_ctx();
    int certificate_setup();
    void protocol_ban();
    void session_setup();
    ssl_st* init_ssl(int fd);
    // `self` names the endpoint in the log line.
    void set_cipher_list(ssl_st* ssl, const void* self);

    SSslAcceptorData* m_data;
};

} // namespace Quorix
} // namespace Darazad
