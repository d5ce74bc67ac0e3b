#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>


namespace Darazad {
namespace Quorix {

class CSockAddr;
class CSockStream;

/// A listening TCP socket (backlog 1024).
///
/// Accept() never waits: register the acceptor for MASK_READ and accept in
/// handle_input(). When the process has run out of descriptors, a pending
/// connection is taken off the queue and closed (logged at Warn), so that a
/// readable listening socket cannot keep a reactor spinning. One object must
/// not be used by two threads at once.
class QUORIX_EXPORT CSockAcceptor : public CSock {
public:
    /// An empty acceptor (SOCK_KIND_ACCEPTOR).
    CSockAcceptor();
    /// Closes the listening socket it owns.
    ~CSockAcceptor() override;
    /// Open(@p local, true).
    /// @param local address and port to listen on (port 0: any free one;
    ///        GetLocalAddr() tells which).
    /// @return 0, or -1.
    int Open(const CSockAddr& local);
    /// Binds and listens. A socket held before is closed first.
    /// @param local address and port to listen on.
    /// @param v6only for IPv6, false also takes IPv4 clients (as
    ///        IPv4-mapped peers).
    /// @return 0, or -1 (bind or listen failed, logged at Warn).
    int Open(const CSockAddr& local, bool v6only);
    /// Hands one pending connection to @p stream.
    /// @param stream must hold no descriptor; takes the connection.
    /// @param[out] remote receives the peer address, or null.
    /// @return 0, or -1 when none is pending or on failure.
    int Accept(CSockStream& stream, CSockAddr* remote);
    /// A new stream for one pending connection.
    /// @param[out] remote receives the peer address, or null.
    /// @return the stream, owned by the caller (delete it); null when none
    ///         is pending or on failure.
    CSockStream* Accept(CSockAddr* remote);
    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// SO_SNDBUF, inherited by accepted streams. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// SO_RCVBUF, inherited by accepted streams. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);

private:
    void report_out_of_descriptors(const char* method, int err, bool dropped);
};

} // namespace Quorix
} // namespace Darazad
