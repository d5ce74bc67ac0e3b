#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

#include <Darazad/Ostra/Function.h>

#include <cstdint>
#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CFrame;
class CMediaBuffer;
class CMediaPacket;
class CSock;
struct SMediaSenderState;

/// One client's copy of a live stream.
///
/// Attached to one socket (a TCP stream, a datagram socket connected to its
/// peer, which then gets each frame as one datagram and other data as
/// datagrams of their own, or a transport stream, which in live mode gets
/// messages of whole packets) and added to one CMediaBuffer, it writes in
/// every send round as much of the buffered frames as the socket takes and
/// resumes exactly where it stopped, even in the middle of a packet. It
/// never registers for socket events: a full socket is tried again in the
/// next round.
///
/// A client joins at a key frame, and each further channel it receives
/// starts at a key frame of that channel; a channel that had to skip a
/// frame waits for its next key frame.
///
/// A socket failure, or a socket that stays full for the send timeout,
/// sends one MSG_FAILURE (2) with the sender's identifier as sender to the
/// WaitException() receiver, which is then forgotten; on a failure the
/// buffer drops the sender from its list.
///
/// Life: Create(), Attach(), settings, CMediaBuffer::AddSender(); later
/// CMediaBuffer::DelSender(), Detach() and Close() (the object deletes
/// itself). The settings may be changed at any time, from any thread; a
/// round under way may still see the old value.
class QUORIX_EXPORT CMediaStreamSender : public CNetHandler {
public:
    /// Called, under the media buffer's lock, each time a frame has gone out
    /// completely, with the frame information (or null), its length and the
    /// frame's byte count. It must not call back into the media buffer.
    typedef Ostra::TFunction3<void, CMediaPacket*, int, int> SendProc;

    /// A new sender in the public pool. The library must be running.
    /// @return the sender; it ends through Close().
    static CMediaStreamSender* Create();

    /// Sets the socket to write to; the caller keeps owning it.
    /// @param stream the socket. @return 0, or -1 for null.
    int Attach(CSock* stream);
    /// Forgets the socket; remove the sender from its buffer first.
    /// @return the socket, or null.
    CSock* Detach();

    /// Adds a channel to send.
    /// @param channel -1 every channel; 0 to 7: the first explicit channel
    ///        narrows "every channel" to itself, later ones add to it.
    void SetSendChannel(int channel);
    /// Stops sending a channel. @param channel 0 to 7.
    void DisableSendChannel(int channel);
    /// How long a socket may stay full before MSG_FAILURE is sent; sending
    /// goes on regardless.
    /// @param seconds the limit.
    void SetSendTimeout(unsigned int seconds);
    /// Names the receiver of MSG_FAILURE.
    /// @param receiver a handler identifier (negative).
    void WaitException(long receiver);
    /// Instant start: a sender added to a buffer whose key frame cache
    /// holds a key frame (CMediaBuffer::SetKeyFrameCache()) starts at that
    /// frame at once, in CMediaBuffer::AddSender(), instead of at the next
    /// key frame. Off by default; call it before AddSender().
    /// @param on true to start at the held key frame.
    void SetStartAtHeldKeyFrame(bool on);

    /// Replaces any previous send procedure with a copy of @p proc.
    /// @param proc the procedure. @return true.
    bool AttachSendProc(const SendProc& proc);
    /// Drops the send procedure. @return true.
    bool DetachSendProc();

    /// Queues out-of-band bytes, sent between frames (at most 4096 waiting).
    /// @param data bytes. @param len how many.
    /// @return 0, or -1 when refused or when they do not fit.
    int SendOtherData(const char* data, int len);

    /// Copies the unwritten rest of a partly written packet and counts it
    /// as sent, so the client never sees a torn packet when it moves to
    /// another path. The caller keeps the media buffer from running a round
    /// meanwhile.
    /// @param[out] buffer receives the rest. @param size room in @p buffer.
    /// @return the bytes copied; 0 when no packet is partly written; -1 when
    ///         the rest is larger than @p size.
    int GetTailPacket(char* buffer, int size);

    /// One send turn; the media buffer calls it under its lock.
    /// @param frame where to go on from. @param unused not used.
    /// @return the new stream position, or -1 when the socket failed.
    int64_t Send(CFrame* frame, uint64_t unused);

    /// Frees the sender. @param self this sender. @return 0.
    int handle_close(CNetHandler* self) override;

private:
    friend class CMediaBuffer;

    CMediaStreamSender();
    ~CMediaStreamSender() override;

    CFrame* get_next_frame(CFrame* frame);
    bool need_send(CFrame* frame);
    void finish_frame();
    int check_other_data();
    void count_would_block(const char* timeout_line);
    int64_t send_failed(int err);
    int write_frame(const iovec* vec, int count);
    int send_plain(const char* data, int len);

    SMediaSenderState* m_sender;
};

} // namespace Quorix
} // namespace Darazad
