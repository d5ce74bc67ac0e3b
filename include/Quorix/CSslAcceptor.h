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

// A listening TLS socket for applications that accept on their own threads.
// Accept waits for a TCP connection, then runs the server handshake within
// the handshake time limit (default 5000 ms) and hands the connection out as
// a ready, non-blocking CSslStream. The server context is built at the first
// Accept and kept; it is rebuilt only when a setting changed since.
// One thread accepts at a time.
//
// Options (SetOption): 0 session (type: not 0 server session cache, bit 2
// tickets), 1 certificate (type: bit 1 require and verify client
// certificates, bit 2 present the object's certificate; `value` a CSslX509*
// whose ownership passes), 2 protocol ban (type bits OR-ed in: 1 SSL 2.0,
// 2 SSL 3.0, 4 TLS 1.0, 8 TLS 1.1), 3 cipher list, 4 handshake time limit
// (type 1: `value` points to int ms), 5 key password.
class QUORIX_EXPORT CSslAcceptor : public CSock {
public:
    CSslAcceptor();
    ~CSslAcceptor() override;
    CSslAcceptor(const CSslAcceptor&) = delete;
    CSslAcceptor& operator=(const CSslAcceptor&) = delete;

    int Open(const CSockAddr& local);
    int Open(const CSockAddr& local, bool reuse);

    // Handshake over an accepted TCP stream, which is always consumed. 0 and
    // `out` connected, or -1.
    int Accept(CSslStream& out, CSockStream* stream);
    // Waits for a TCP connection (its peer into `peer` when given), then as above.
    int Accept(CSslStream& out, CSockAddr* peer);
    // A new connected stream owned by the caller, or null.
    CSslStream* Accept(CSockAddr* peer);

    int SetPemPath(const char* dir);
    void SetCertVerityPeer(bool verify);
    int SetOption(int option, int type, void* value);
    int SetOption(int option, int type, void* value, int len);

    int GetSockSendBuf();
    int SetSockSendBuf(unsigned int size);
    int GetSockRecvBuf();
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
