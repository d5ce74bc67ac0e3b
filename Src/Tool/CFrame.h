#pragma once

#include <cstdint>
#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CMediaPacket;

// One frame of a media buffer: the packets in arrival order and a gather
// list pointing straight at their bytes, so that every sender writes the
// frame from the packets' own memory. The media buffer and its senders work
// on the fields under the buffer's lock.
class CFrame {
public:
    static constexpr uint32_t BUFFER_INCREMENT = 32;
    static constexpr int kExpiredAge = -100;

    CFrame();
    virtual ~CFrame();
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    // Appends a packet with its stored level word (effective level in the
    // low 24 bits, channel in the high 8). 0, or -1 when the arrays could
    // not grow (the packet is then not kept).
    int Put(CMediaPacket* packet, int len, int mark, int level_word);
    // Replaces the frame information, releasing the previous one.
    void PutInfo(CMediaPacket* info, int len);
    // Releases the packets and the frame information and makes the frame
    // empty again, keeping its arrays for reuse; the link and the sequence
    // number are the buffer's to set.
    void Reset();

    unsigned int Channel() const { return static_cast<uint32_t>(m_level) >> 24; }
    int Level() const { return m_level & 0xFFFFFF; }
    uint8_t ChannelBit() const { return static_cast<uint8_t>(1u << Channel()); }

    iovec* m_iov;            // one entry per packet
    CMediaPacket** m_packet; // the packets
    int64_t m_bytes;         // sum of the packet lengths
    int64_t m_sending;       // bytes written so far by senders in the middle of the frame
    uint32_t m_capacity;     // entries of both arrays
    uint32_t m_packet_num;
    int m_last_mark;
    int m_level;             // level word of the last packet
    int m_marked;            // 1 from completion until expiry
    int m_age;               // send rounds since completion; kExpiredAge once expired
    uint8_t m_key_mask;      // 1 << channel on a key frame of its channel
    CFrame* m_next;
    CMediaPacket* m_info;    // frame information for the senders' send procedure
    int m_info_len;
    int m_senders;           // senders whose current frame this is
    uint64_t m_seq;          // order of the frame in its buffer's stream

private:
    void release_all();
};

} // namespace Quorix
} // namespace Darazad
