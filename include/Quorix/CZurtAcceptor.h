#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>


namespace Darazad {
namespace Quorix {

class CSockAddr;
class CZurtStream;

// A listening socket of the reliable-UDP transport (backlog 1024); its
// streams are CZurtStream. Accept never waits. One object must not be used
// by two threads at once.
class QUORIX_EXPORT CZurtAcceptor : public CSock {
public:
    CZurtAcceptor();
    ~CZurtAcceptor() override;

    // Binds and listens on `local` (address reuse on). A socket held before
    // is closed first. 0 or -1.
    int Open(const CSockAddr& local);

    // Hands one pending connection to `stream`, which must hold no
    // descriptor. 0, or -1 when none is pending or on failure. `remote`,
    // when given, receives the peer address.
    int Accept(CZurtStream& stream, CSockAddr* remote);
    // A new stream for one pending connection, owned by the caller; null
    // when none is pending or on failure.
    CZurtStream* Accept(CSockAddr* remote);

    // Buffer sizes in bytes, which accepted streams inherit. The transport
    // takes new sizes only before bind, so Set fails once Open has bound the
    // socket (and without one). Get: the size or -1; Set: 0 or negative.
    int GetSockSendBuf();
    int GetSockRecvBuf();
    int SetSockSendBuf(unsigned int size);
    int SetSockRecvBuf(unsigned int size);

private:
    // Both sides of `fd` non-blocking, each failure logged as `method`.
    bool set_nonblocking(const char* method, int fd, bool as_bool);
};

} // namespace Quorix
} // namespace Darazad
