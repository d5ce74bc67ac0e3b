#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CFrame;
class CLevel2Buffer_IF;
class CMediaPacket;
class CMediaStreamSender;

// The fan-out point of a live media stream. One producer puts packets,
// grouped into frames (mark 1 on a frame's last packet); every media stream
// sender added takes the frames out at its own pace, straight from the
// packets' memory; second-level buffers see every packet as it arrives.
//
// `level` of Put: priority in the low 24 bits (1 most important, 10 least;
// a frame at the lowest level seen so far on its channel is a key frame of
// that channel) and the channel, 0 to 7, in the high 8 bits.
//
// Sending runs when a frame completes and, with EnableAutoSend, on a
// periodic tick that retries senders whose sockets were full. Frames are
// deleted once every started sender has passed them. A frame nobody is
// sending expires after (11 - level) x 10 send rounds, so a sender that
// stops reading holds back neither the other senders nor more than about a
// hundred frames of memory; it skips what expired and waits for a key frame.
//
// Instant start (off by default): with SetKeyFrameCache the buffer also holds
// the frames from the newest key frame on, and a sender set to
// SetStartAtHeldKeyFrame starts there when it is added, instead of waiting
// for the next key frame.
//
// Every operation but GetBufferNum takes the buffer's lock; a sender belongs
// to one buffer at a time.
class QUORIX_EXPORT CMediaBuffer {
public:
    CMediaBuffer();
    virtual ~CMediaBuffer();
    CMediaBuffer(const CMediaBuffer&) = delete;
    CMediaBuffer& operator=(const CMediaBuffer&) = delete;

    // Adds a packet of `len` bytes, or with a null packet only runs a send
    // round that is pending. 0; -1 when the packet is refused (negative
    // length, channel above 7), in which case it is released at once.
    int Put(CMediaPacket* packet, int len, int mark, int level);
    // Attaches frame information to the frame being filled, handed to the
    // senders' send procedure when they finish that frame. 0, or -1 for a
    // null packet or a length below 1.
    int PutFrameInfo(CMediaPacket* info, int len);

    // A sender joins at the next key frame (or, see SetKeyFrameCache, at the
    // newest held one, when it starts writing at once). 0, or -1 for null or
    // a sender already in a buffer.
    int AddSender(CMediaStreamSender* sender);
    // Removes a sender; it may be added again later and then starts afresh.
    void DelSender(CMediaStreamSender* sender);
    int AddLevel2Buffer(CLevel2Buffer_IF* buffer);
    void DelLevel2Buffer(CLevel2Buffer_IF* buffer);

    // Registers the buffer for periodic send rounds every `period_ms`
    // (the first buffer registered fixes the period for all). The library
    // must be running.
    void EnableAutoSend(uint64_t period_ms = 100);
    void DisableAutoSend();
    // One periodic send round.
    void do_send();

    // Bytes held in frames.
    uint64_t GetBufferSize();
    // Frames complete or being sent, as of the last round; read without the
    // lock.
    int GetBufferNum();

    // Drops all frames and takes every sender and second-level buffer off
    // the lists without telling them.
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
