#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CProxyAcceptHandler;
class CSockAddr;
class CSslAsyncStream;

// A listening TLS socket driven by the reactor. The application opens it and
// registers it with its own handler for Read; a helper handler
// (CProxyAcceptHandler) takes that registration over, accepts the TCP
// connections and runs their server handshakes on socket events. The
// application's handle_input(listening fd) is called whenever a handshake
// has ended, well or badly; it then calls Accept until null and receives
// each finished connection, oldest first, as a ready CSslAsyncStream.
//
// The helper handler joins the public pool: construct after the pool exists.
//
// Running and finished connections together are bounded by the backlog
// (default 128); while it is full no connection is taken from the kernel's
// queue. Each handshake has its own time limit (option 4, default 5000 ms).
// Client-initiated renegotiation is refused.
//
// Options (SetOption): 0 session (type: not 0 server session cache, bit 2
// tickets), 1 certificate (type: bit 1 require and verify client
// certificates, bit 2 present the object's certificate; `value` a CSslX509*
// whose ownership passes), 2 protocol ban (type bits OR-ed in: 1 SSL 2.0,
// 2 SSL 3.0, 4 TLS 1.0, 8 TLS 1.1), 3 cipher list, 4 handshake time limit
// (type 1: `value` points to int ms), 5 key password, 7 handshakes in
// flight from one peer address (type: the cap, 0 none, the default; a
// connection beyond it is closed as soon as it is accepted, so that a flood
// from a few addresses cannot fill the backlog every other client waits
// behind), 8 TCP_NODELAY on every accepted connection (type: not 0 sets it;
// off by default). Settings are made before Open.
class QUORIX_EXPORT CSslAsyncAcceptor : public CSock {
public:
    CSslAsyncAcceptor();
    ~CSslAsyncAcceptor() override;
    CSslAsyncAcceptor(const CSslAsyncAcceptor&) = delete;
    CSslAsyncAcceptor& operator=(const CSslAsyncAcceptor&) = delete;

    int doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) override;
    int doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) override;
    int doProxyRemoveSock(CNetHandler* handler, CSock& sock) override;

    int Open(const CSockAddr& local);
    int Open(const CSockAddr& local, bool reuse);
    // The oldest finished connection, owned by the caller (its peer into
    // `peer` when given), or null.
    CSslAsyncStream* Accept(CSockAddr* peer);

    int SetBacklog(unsigned int backlog);
    int SetPemPath(const char* dir);
    void SetCertVerityPeer(bool verify);
    int SetOption(int option, int type, void* value);
    int SetOption(int option, int type, void* value, int len);

    int GetSockSendBuf();
    int SetSockSendBuf(unsigned int size);
    int GetSockRecvBuf();
    int SetSockRecvBuf(unsigned int size);

private:
    CProxyAcceptHandler* m_hsproxy;
};

} // namespace Quorix
} // namespace Darazad
