#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CFrame;
class CLevel2Buffer_IF;
class CMediaPacket;
class CMediaStreamSender;

/// The fan-out point of a live media stream.
///
/// One producer puts packets, grouped into frames (mark 1 on a frame's last
/// packet); every media stream sender added takes the frames out at its own
/// pace, straight from the packets' memory; second-level buffers see every
/// packet as it arrives.
///
/// `level` of Put(): priority in the low 24 bits (1 most important, 10
/// least; a frame at the lowest level seen so far on its channel is a key
/// frame of that channel) and the channel, 0 to 7, in the high 8 bits.
///
/// Sending runs when a frame completes and, with EnableAutoSend(), on a
/// periodic tick that retries senders whose sockets were full. Frames are
/// deleted once every started sender has passed them. A frame nobody is
/// sending expires after (11 - level) x 10 send rounds, so a sender that
/// stops reading holds back neither the other senders nor more than about a
/// hundred frames of memory; it skips what expired and waits for a key
/// frame.
///
/// Instant start (off by default): with SetKeyFrameCache() the buffer also
/// holds the frames from the newest key frame on, and a sender set to
/// CMediaStreamSender::SetStartAtHeldKeyFrame() starts there when it is
/// added, instead of waiting for the next key frame.
///
/// Threads: every operation but GetBufferNum() takes the buffer's lock, so
/// any thread may call them; a sender belongs to one buffer at a time.
class QUORIX_EXPORT CMediaBuffer {
public:
    /// An empty buffer.
    CMediaBuffer();
    /// Releases every packet still held.
    virtual ~CMediaBuffer();
    CMediaBuffer(const CMediaBuffer&) = delete;
    CMediaBuffer& operator=(const CMediaBuffer&) = delete;

    /// Adds a packet to the frame being filled, or runs a pending send round.
    /// @param packet the packet (the buffer calls its Release() when done),
    ///        or null to run a send round that is pending.
    /// @param len its bytes. @param mark 1 on a frame's last packet.
    /// @param level priority (low 24 bits) and channel (high 8 bits).
    /// @return 0; -1 when the packet is refused (negative length, channel
    ///         above 7), in which case it is released at once.
    int Put(CMediaPacket* packet, int len, int mark, int level);
    /// Attaches frame information to the frame being filled, handed to the
    /// senders' send procedure when they finish that frame.
    /// @param info the information (released like a packet). @param len its length.
    /// @return 0, or -1 for a null packet or a length below 1.
    int PutFrameInfo(CMediaPacket* info, int len);

    /// Adds a sender; it joins at the next key frame (or, see
    /// SetKeyFrameCache(), at the newest held one, when it starts writing at once).
    /// @param sender a sender with its socket attached.
    /// @return 0, or -1 for null or a sender already in a buffer.
    int AddSender(CMediaStreamSender* sender);
    /// Removes a sender; it may be added again later and then starts afresh.
    /// @param sender the sender.
    void DelSender(CMediaStreamSender* sender);
    /// Adds a second-level buffer, offered every packet from now on.
    /// @param buffer the buffer. @return 0, or -1 for null.
    int AddLevel2Buffer(CLevel2Buffer_IF* buffer);
    /// Removes a second-level buffer. @param buffer the buffer.
    void DelLevel2Buffer(CLevel2Buffer_IF* buffer);

    /// Registers the buffer for periodic send rounds. The library must be running.
    /// @param period_ms the period (the first buffer registered fixes it for all).
    void EnableAutoSend(uint64_t period_ms = 100);
    /// Stops the periodic send rounds.
    void DisableAutoSend();
    /// One periodic send round (the tick calls it).
    void do_send();

    /// @return the bytes held in frames.
    uint64_t GetBufferSize();
    /// Read without the lock.
    /// @return the frames complete or being sent, as of the last round.
    int GetBufferNum();

    /// Drops all frames and takes every sender and second-level buffer off
    /// the lists without telling them.
    void Clear();

    /// Holds the frames from the newest complete key frame on (the key frame
    /// cache), also while no sender is added and past their expiry, so that a
    /// sender set to CMediaStreamSender::SetStartAtHeldKeyFrame starts there.
    /// @param max_bytes bound on the bytes held from that key frame on: a
    ///        group of frames that grows past it is let go (expiring as
    ///        usual) and nothing is held until the next key frame. 0, the
    ///        default, turns the cache off and lets the held frames go.
    /// Any thread; takes the buffer's lock.
    void SetKeyFrameCache(uint64_t max_bytes);

private:
    struct SState;

    void send_packet();
    void remark_all_frames();
    void rebuild_frame_list();
    void check_valid_frames();
    void del_sender(CMediaStreamSender* sender);
    void drop_complete_frames();
    bool startable(const CFrame* frame) const;
    CFrame* new_frame();
    void free_frame(CFrame* frame);
    void ensure_current();
    void round(bool remark);
    void hold_key_frame(CFrame* frame);
    bool held(const CFrame* frame) const;

    SState* m_buf;
};

} // namespace Quorix
} // namespace Darazad
