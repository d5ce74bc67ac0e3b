#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <memory>
#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;
struct SZurtSettings;

// A reliable byte stream over the UDP transport. Its descriptor is at or
// above the transport's descriptor base, which is how the reactor, CSock and
// the dumps tell it from a kernel socket; a handler registers it like any
// socket. It never waits: Connect starts the connection and GetConnectStatus
// tells when it is up. One object must not be used by two threads at once.
//
// Send/Recv carry a byte stream; Sendmsg/Recvmsg whole messages (each at
// most 1 MiB) over the same reliable, ordered connection, so ttl_ms and
// inorder change nothing. Both ends of a connection use the same kind.
//
// In live mode (SetLiveMode before Connect, or accepted by a live-mode
// acceptor), what encoders and players speak by default, every Send,
// Sendmsg, Recv and Recvmsg carries one message of at most the live payload
// size (1316 bytes, seven TS packets), delivered after the latency; a
// message that comes too late, or outlives Sendmsg's ttl_ms, is dropped, and
// inorder = false hands messages out as they arrive. Receive buffers must
// hold 1316 bytes.
class QUORIX_EXPORT CZurtStream : public CSock {
public:
    CZurtStream();
    // A copy is a view of the descriptor (see CSock) with its own copy of
    // the settings.
    CZurtStream(const CZurtStream& other);
    CZurtStream& operator=(const CZurtStream& other);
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
    // The bytes of `count` buffers in order, as one Send would take them; in
    // live mode packed into messages of the payload size (the last one
    // shorter), so whole 188-byte packets stay whole. Bytes taken (possibly
    // fewer, at a message boundary in live mode), 0 when the transport
    // cannot take data now, -1 on failure.
    int WriteV(const iovec* vec, int count);
    // One whole message, queued completely or not at all: `length`, 0 when
    // it would block, -1 on failure.
    int Sendmsg(const char* data, unsigned int length, int ttl_ms, bool inorder);
    // One whole message (a longer one than `length` fails and stays queued):
    // its length, 0 when none is there, -1 on failure.
    int Recvmsg(char* buffer, unsigned int length);

    // Settings the next Connect writes to its new socket (they change
    // nothing on a connection already made). 0, or -1 with a line for a
    // value the transport refuses; the passphrase never appears in a line.
    int SetLiveMode(bool live);
    // Live mode: how long a message is held back before it is handed out,
    // in ms (SRT's default 120); both sides use the larger of their values.
    int SetLatency(unsigned int ms);
    // Up to 512 bytes the accepting side reads with GetStreamId.
    int SetStreamId(const char* id);
    // 10 to 79 bytes, "" for none; both sides need the same one or the
    // handshake fails (GetConnectStatus -2, with a line saying so). Key
    // length 16 (AES-128), 24 or 32 (AES-256) bytes; 0 takes the peer's.
    int SetPassphrase(const char* passphrase, unsigned int keyLength);
    // Packets in flight without an acknowledgement (SRT's default 25600).
    int SetFlowWindow(unsigned int packets);

    // The stream id of the connection (on an accepted stream the one its
    // caller set), terminated: its length, or -1.
    int GetStreamId(char* buffer, unsigned int size);

    // Buffer sizes in bytes; the transport takes new sizes only before the
    // socket is bound or connected: without a socket they are kept for the
    // next Connect. Get: the size or -1; Set: 0 or negative.
    int GetSockSendBuf();
    int GetSockRecvBuf();
    int SetSockSendBuf(unsigned int size);
    int SetSockRecvBuf(unsigned int size);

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
