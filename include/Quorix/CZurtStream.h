#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;

// A reliable byte stream over the UDP transport. Its descriptor is at or
// above the transport's descriptor base, which is how the reactor, CSock and
// the dumps tell it from a kernel socket; a handler registers it like any
// socket. It never waits: Connect starts the connection and GetConnectStatus
// tells when it is up. One object must not be used by two threads at once.
//
// Send/Recv carry a byte stream; Sendmsg/Recvmsg whole messages (each at
// most 1 MiB) over the same reliable, ordered connection, so ttl_ms and
// inorder change nothing. Both ends of a connection use the same kind.
class QUORIX_EXPORT CZurtStream : public CSock {
public:
    CZurtStream();
    ~CZurtStream() override;

    // 0 when the connection was started, -1 on failure. `local`, when given,
    // must be of the remote's family; the socket is bound to it first. A
    // descriptor held before is closed first.
    int Connect(const CSockAddr& remote, CSockAddr* local);
    // 0 connected, -1 still connecting, -2 failed (or no connection).
    int GetConnectStatus();

    // Bytes sent (possibly fewer than `length`), 0 when the transport cannot
    // take data now, -1 on failure. `flags` is not used.
    int Send(const char* data, unsigned int length, int flags);
    // Bytes received, 0 when nothing is there now, -1 on failure or when the
    // connection is gone.
    int Recv(char* buffer, unsigned int length, int flags);
    // One whole message, queued completely or not at all: `length`, 0 when
    // it would block, -1 on failure.
    int Sendmsg(const char* data, unsigned int length, int ttl_ms, bool inorder);
    // One whole message (a longer one than `length` fails and stays queued):
    // its length, 0 when none is there, -1 on failure.
    int Recvmsg(char* buffer, unsigned int length);

    // Buffer sizes in bytes; the transport takes new sizes only before the
    // socket is bound or connected. Get: the size or -1; Set: 0 or negative.
    int GetSockSendBuf();
    int GetSockRecvBuf();
    int SetSockSendBuf(unsigned int size);
    int SetSockRecvBuf(unsigned int size);

private:
    // The result of a failed transport send or receive: 0 for would-block,
    // else -1 with the failure line naming `method`.
    int send_failed(const char* method);
    int recv_failed(const char* method);
};

} // namespace Quorix
} // namespace Darazad
