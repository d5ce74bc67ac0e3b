#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;

/// A TCP connection.
///
/// Non-blocking unless SetBlockOpt(true) is asked for; it never waits,
/// except in synConnect(), Send_n() and Recv_n(). Every send is made with
/// MSG_NOSIGNAL: a peer that has gone away gives an error, never SIGPIPE.
/// Failures are logged at Warn with "error:%d, %s" (errno and its text).
/// One object must not be used by two threads at once.
class QUORIX_EXPORT CSockStream : public CSock {
public:
    /// An empty stream (SOCK_KIND_STREAM).
    CSockStream();
    /// Closes the connection it owns.
    ~CSockStream() override;

    /// Starts a connection. A descriptor held before is closed first.
    /// @param remote the peer. @param local address to bind first, or null.
    /// @return 0 when connected or in progress (wait for write readiness,
    ///         then GetConnectStatus()), -1 on failure.
    int Connect(const CSockAddr& remote, CSockAddr* local);
    /// Connects and waits for the outcome.
    /// @param remote the peer. @param local address to bind first, or null.
    /// @param timeout_ms limit in milliseconds, 0 for as long as the kernel tries.
    /// @return 0 when connected, -1 on failure (the object is left empty).
    int synConnect(const CSockAddr& remote, CSockAddr* local, int timeout_ms);
    /// The outcome of a Connect() in progress, once the socket is writable.
    /// @return 0 when the socket has no pending error, -2 otherwise.
    int GetConnectStatus();

    /// Sends what the socket takes now.
    /// @param buf bytes. @param len how many.
    /// @return bytes sent, 0 when the socket cannot take data now, -1 on failure.
    int Send(const char* buf, unsigned int len);
    /// Sends as much as goes out within a time limit.
    /// @param buf bytes. @param len how many. @param timeout_us limit in microseconds.
    /// @return bytes sent (may be below @p len), -1 on failure.
    int Send_n(const char* buf, unsigned int len, int timeout_us);
    /// Receives what is there now. In a read callback, a count below @p len
    /// means no more input was there: the callback may return, and is called
    /// again when more comes or the peer closes or fails.
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @return bytes received, 0 when nothing is available now, -1 on failure
    ///         or when the peer closed (errno ECONNRESET, as for a reset).
    int Recv(char* buf, unsigned int len);
    /// Waits for data and receives once.
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @param timeout_us limit in microseconds.
    /// @return bytes received; 0 when nothing came in time (errno ETIMEDOUT)
    ///         or the peer closed (errno ECONNRESET); -1 on failure.
    int Recv_n(char* buf, unsigned int len, int timeout_us);
    /// One gathered send.
    /// @param vec buffers; only the first 1024 are sent. @param count how many.
    /// @return bytes sent, 0 when the socket cannot take data now, -1 on failure.
    int WriteV(const iovec* vec, int count);

    /// TCP_NODELAY. @param on true to send small segments at once. @return 0, or -1.
    int SetSockNoDelay(bool on);
    /// SO_KEEPALIVE. @param on true to probe an idle peer. @return 0, or -1.
    int SetSockKeepAlive(bool on);
    /// The IPv4 type-of-service byte. @param dscp 0 to 255. @return 0, or -1.
    int SetSockQos(int dscp);
    /// Not offered on this platform.
    /// @param priority ignored. @return -1, logged at Warn.
    int SetSockPriority(int priority);
    /// SO_SNDBUF. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// SO_RCVBUF. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);
    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();

private:
    int open_socket(const char* method, const CSockAddr& remote, CSockAddr* local);
    int bind_local(const char* method, CSockAddr* local);
    void drop_failed_connect(const char* method);
};

} // namespace Quorix
} // namespace Darazad
