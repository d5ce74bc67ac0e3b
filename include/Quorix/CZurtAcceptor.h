#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <memory>

namespace Darazad {
namespace Quorix {

class CSockAddr;
class CZurtStream;
struct SZurtSettings;

// A listening socket of the reliable-UDP transport (backlog 1024); its
// streams are CZurtStream. Accept never waits. One object must not be used
// by two threads at once.
class QUORIX_EXPORT CZurtAcceptor : public CSock {
public:
    CZurtAcceptor();
    // A copy is a view of the descriptor (see CSock) with its own copy of
    // the settings.
    CZurtAcceptor(const CZurtAcceptor& other);
    CZurtAcceptor& operator=(const CZurtAcceptor& other);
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

    // Settings that Open writes to its new socket and accepted streams
    // inherit; as CZurtStream's. A live-mode acceptor takes live-mode callers
    // only, with the same passphrase (or none on both sides); a caller
    // with a wrong one is refused at the handshake with a line saying so
    // (libsrt leaves a caller without one unremarked) and never accepted.
    int SetLiveMode(bool live);
    int SetLatency(unsigned int ms);
    int SetPassphrase(const char* passphrase, unsigned int keyLength);
    int SetFlowWindow(unsigned int packets);

    // Buffer sizes in bytes, which accepted streams inherit. The transport
    // takes new sizes only before bind: without a socket they are kept for
    // Open, after Open Set fails. Get: the size or -1; Set: 0 or negative.
    int GetSockSendBuf();
    int GetSockRecvBuf();
    int SetSockSendBuf(unsigned int size);
    int SetSockRecvBuf(unsigned int size);

private:
    // Both sides of `fd` non-blocking, each failure logged as `method`.
    bool set_nonblocking(const char* method, int fd, bool as_bool);

    std::unique_ptr<SZurtSettings> m_settings;
};

} // namespace Quorix
} // namespace Darazad
