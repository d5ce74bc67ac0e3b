#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;

// A TCP connection, non-blocking unless SetBlockOpt(true) is asked for. It
// never waits, except in synConnect, Send_n and Recv_n. Every send is made
// with MSG_NOSIGNAL: a peer that has gone away gives an error, never SIGPIPE.
// One object must not be used by two threads at once.
class QUORIX_EXPORT CSockStream : public CSock {
public:
    CSockStream();
    ~CSockStream() override;

    // 0 when connected or the connection is in progress (wait for write
    // readiness, then GetConnectStatus), -1 on failure. `local` may be null;
    // when given, the socket is bound to it first. A descriptor held before
    // is closed first.
    int Connect(const CSockAddr& remote, CSockAddr* local);
    // Connects within `timeout_ms` milliseconds (0: as long as the kernel
    // tries); 0 when connected, -1 on failure with the object left empty.
    int synConnect(const CSockAddr& remote, CSockAddr* local, int timeout_ms);
    // 0 when the socket has no pending error, -2 otherwise.
    int GetConnectStatus();

    // Bytes sent, 0 when the socket cannot take data now, -1 on failure.
    int Send(const char* buf, unsigned int len);
    // Sends as much of `len` as goes out within `timeout_us` microseconds;
    // the count (may be below `len`), -1 on failure.
    int Send_n(const char* buf, unsigned int len, int timeout_us);
    // Bytes received, 0 when nothing is available now, -1 on failure or
    // when the peer closed (then errno is ECONNRESET, as for a reset). In a
    // read callback, a count below `len` means no more input was there: the
    // callback may return without another Recv, and is called again when
    // more comes, the peer closes or fails.
    int Recv(char* buf, unsigned int len);
    // Waits up to `timeout_us` microseconds for data and receives once. The
    // count; 0 when nothing arrived in time (errno ETIMEDOUT) or when the
    // peer closed (errno ECONNRESET); -1 on failure.
    int Recv_n(char* buf, unsigned int len, int timeout_us);
    // One gathered send of at most the first 1024 buffers. Bytes sent, 0
    // when the socket cannot take data now, -1 on failure.
    int WriteV(const iovec* vec, int count);

    int SetSockNoDelay(bool on);
    int SetSockKeepAlive(bool on);
    // The IPv4 type-of-service byte, 0 to 255.
    int SetSockQos(int dscp);
    // Not offered: always -1.
    int SetSockPriority(int priority);
    int SetSockSendBuf(unsigned int size);
    int SetSockRecvBuf(unsigned int size);
    int GetSockSendBuf();
    int GetSockRecvBuf();

private:
    int open_socket(const char* method, const CSockAddr& remote, CSockAddr* local);
    int bind_local(const char* method, CSockAddr* local);
    void drop_failed_connect(const char* method);
};

} // namespace Quorix
} // namespace Darazad
