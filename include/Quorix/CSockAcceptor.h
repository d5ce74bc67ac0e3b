#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>


namespace Darazad {
namespace Quorix {

class CSockAddr;
class CSockStream;

// A listening TCP socket (backlog 1024). Accept never waits. When the
// process has run out of descriptors, a pending connection is taken off the
// queue and closed, so that a readable listening socket cannot keep a
// reactor spinning.
class QUORIX_EXPORT CSockAcceptor : public CSock {
public:
    CSockAcceptor();
    ~CSockAcceptor() override;

    // Open(local, true).
    int Open(const CSockAddr& local);
    // Binds and listens on `local`; for IPv6, `v6only` false also takes IPv4
    // clients (as IPv4-mapped peers). A socket held before is closed first.
    // 0 or -1.
    int Open(const CSockAddr& local, bool v6only);

    // Hands one pending connection to `stream`, which must hold no
    // descriptor. 0, or -1 when none is pending or on failure. `remote`,
    // when given, receives the peer address.
    int Accept(CSockStream& stream, CSockAddr* remote);
    // A new stream for one pending connection, owned by the caller; null
    // when none is pending or on failure.
    CSockStream* Accept(CSockAddr* remote);

    int GetSockSendBuf();
    int GetSockRecvBuf();
    int SetSockSendBuf(unsigned int size);
    int SetSockRecvBuf(unsigned int size);

private:
    void report_out_of_descriptors(const char* method, int err, bool dropped);
};

} // namespace Quorix
} // namespace Darazad
