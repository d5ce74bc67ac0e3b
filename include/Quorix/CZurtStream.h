#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <memory>
#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;
struct SZurtSettings;

/// A reliable stream over UDP (SRT), run by the same reactor.
///
/// Its descriptor is at or above the transport's descriptor base, which is
/// how the reactor, CSock and the dumps tell it from a kernel socket; a
/// handler registers it like any socket. It never waits: Connect() starts
/// the connection and GetConnectStatus() tells when it is up. One object
/// must not be used by two threads at once. Transport failures are logged at
/// Warn with the transport's own text.
///
/// Send() and Recv() carry a byte stream; Sendmsg() and Recvmsg() whole
/// messages (each at most 1 MiB) over the same reliable, ordered connection,
/// so ttl_ms and inorder change nothing. Both ends of a connection use the
/// same kind.
///
/// In live mode (SetLiveMode() before Connect(), or accepted by a live-mode
/// acceptor), what encoders and players speak by default, every Send(),
/// Sendmsg(), Recv() and Recvmsg() carries one message of at most the live
/// payload size (1316 bytes, seven TS packets), delivered after the latency;
/// a message that comes too late, or outlives Sendmsg()'s ttl_ms, is
/// dropped, and inorder = false hands messages out as they arrive. Receive
/// buffers must hold 1316 bytes.
class QUORIX_EXPORT CZurtStream : public CSock {
public:
    /// An unconnected stream (SOCK_KIND_ZURT_STREAM).
    CZurtStream();
    /// A view of @p other's descriptor (see CSock) with its own copy of the settings.
    /// @param other the owner.
    CZurtStream(const CZurtStream& other);
    /// As the copy constructor. @param other the owner. @return this object.
    CZurtStream& operator=(const CZurtStream& other);
    /// Closes the connection it owns.
    ~CZurtStream() override;

    /// Starts a connection. A descriptor held before is closed first.
    /// @param remote the listener. @param local address to bind first (of
    ///        the remote's family), or null.
    /// @return 0 when the connection was started, -1 on failure.
    int Connect(const CSockAddr& remote, CSockAddr* local);
    /// @return 0 connected, -1 still connecting, -2 failed (or no
    ///         connection; a wrong passphrase is logged).
    int GetConnectStatus();

    /// Sends bytes (live mode: one message).
    /// @param data bytes. @param length how many. @param flags not used.
    /// @return bytes sent (possibly fewer), 0 when the transport cannot
    ///         take data now, -1 on failure.
    int Send(const char* data, unsigned int length, int flags);
    /// Receives bytes (live mode: one message).
    /// @param[out] buffer room for @p length bytes. @param length its size.
    /// @param flags not used.
    /// @return bytes received, 0 when nothing is there now, -1 on failure or
    ///         when the connection is gone.
    int Recv(char* buffer, unsigned int length, int flags);
    /// Sends the bytes of the buffers in order, as one Send() would take
    /// them; in live mode packed into messages of the payload size (the
    /// last one shorter), so whole 188-byte packets stay whole.
    /// @param vec buffers. @param count how many.
    /// @return bytes taken (possibly fewer, at a message boundary in live
    ///         mode), 0 when the transport cannot take data now, -1 on failure.
    int WriteV(const iovec* vec, int count);
    /// Sends one whole message, queued completely or not at all.
    /// @param data bytes. @param length how many.
    /// @param ttl_ms live mode: drop it when not sent within this time (-1 never).
    /// @param inorder live mode: false hands it out as it arrives.
    /// @return @p length, 0 when it would block, -1 on failure.
    int Sendmsg(const char* data, unsigned int length, int ttl_ms, bool inorder);
    /// Receives one whole message.
    /// @param[out] buffer room for @p length bytes. @param length its size;
    ///        a longer message fails and stays queued.
    /// @return its length, 0 when none is there, -1 on failure.
    int Recvmsg(char* buffer, unsigned int length);

    /// @name Settings for the next Connect()
    /// They change nothing on a connection already made. Each returns 0, or
    /// -1 with a log line for a value the transport refuses; the passphrase
    /// never appears in a line.
    /// @{

    /// @param live true for live mode. @return 0, or -1.
    int SetLiveMode(bool live);
    /// Live mode: how long a message is held back before it is handed out;
    /// both sides use the larger of their values.
    /// @param ms milliseconds (SRT's default 120). @return 0, or -1.
    int SetLatency(unsigned int ms);
    /// Sets the stream id the accepting side reads with GetStreamId().
    /// @param id up to 512 bytes. @return 0, or -1.
    int SetStreamId(const char* id);
    /// Encrypts the connection; both sides need the same passphrase or the
    /// handshake fails (GetConnectStatus() -2, logged).
    /// @param passphrase 10 to 79 bytes, "" for none.
    /// @param keyLength 16 (AES-128), 24 or 32 (AES-256) bytes; 0 takes the peer's.
    /// @return 0, or -1.
    int SetPassphrase(const char* passphrase, unsigned int keyLength);
    /// Packets in flight without an acknowledgement.
    /// @param packets the window (SRT's default 25600). @return 0, or -1.
    int SetFlowWindow(unsigned int packets);
    /// @}

    /// The stream id of the connection (on an accepted stream the one its caller set).
    /// @param[out] buffer receives it, terminated. @param size size of @p buffer.
    /// @return its length, or -1.
    int GetStreamId(char* buffer, unsigned int size);

    /// @name Buffer sizes
    /// The transport takes new sizes only before the socket is bound or
    /// connected: without a socket they are kept for the next Connect().
    /// @{

    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// @param size bytes. @return 0, or negative.
    int SetSockSendBuf(unsigned int size);
    /// @param size bytes. @return 0, or negative.
    int SetSockRecvBuf(unsigned int size);
    /// @}

private:
    // The result of a failed transport send or receive: 0 for would-block,
    // else -1 with the failure line naming `method`.
    int send_failed(const char* method);
    int recv_failed(const char* method);
    // As send_failed, without the would-block line.
    int write_failed(const char* method);
    // WriteV by mode.
    int write_stream(const char* method, const iovec* vec, int count);
    int write_messages(const char* method, const iovec* vec, int count);
    // The line for a connection that failed, with the handshake's reason.
    void log_connect_failure(int state);

    std::unique_ptr<SZurtSettings> m_settings;
};

} // namespace Quorix
} // namespace Darazad
