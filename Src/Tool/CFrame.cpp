/*
 * Collects the packets of one frame and keeps a parallel gather list of their bytes for sending.
 * Put fills both arrays at the same index and updates the totals; Reset and the destructor share
 * one release path, so packets and frame information are given back in the same way.
 */
#include "Tool/CFrame.h"

#include <Quorix/CMediaPacket.h>

#include <Darazad/Ostra/Log.h>

#include <cstdlib>

namespace Darazad {
namespace Quorix {

// If either allocation fails the capacity starts at 0, and the first Put tries again, since
// realloc on a null pointer allocates.
CFrame::CFrame()
    : m_iov(static_cast<iovec*>(malloc(BUFFER_INCREMENT * sizeof(iovec)))),
      m_packet(static_cast<CMediaPacket**>(malloc(BUFFER_INCREMENT * sizeof(CMediaPacket*)))), m_bytes(0),
      m_sending(0), m_capacity(m_iov && m_packet ? BUFFER_INCREMENT : 0), m_packet_num(0), m_last_mark(0),
      m_level(1), m_marked(0), m_age(0), m_key_mask(0), m_next(nullptr), m_info(nullptr), m_info_len(0),
      m_senders(0), m_seq(0) {}

CFrame::~CFrame() {
    release_all();
    free(m_iov);
    free(m_packet);
}

int CFrame::Put(CMediaPacket* packet, int len, int mark, int level_word) {
    if (m_packet_num == m_capacity) {
        const uint32_t grown = m_capacity + BUFFER_INCREMENT;
        void* iov = realloc(m_iov, grown * sizeof(iovec));
        // Stored at once because realloc may have freed the old block. If the second realloc
        // fails, m_capacity stays at the old value, which both arrays still satisfy.
        if (iov)
            m_iov = static_cast<iovec*>(iov);
        void* packets = iov ? realloc(m_packet, grown * sizeof(CMediaPacket*)) : nullptr;
        if (packets)
            m_packet = static_cast<CMediaPacket**>(packets);
        if (!iov || !packets) {
            OSTRA_LOG(Ostra::LOG_WARN, "%s :realloc falid!\n", "Darazad::Quorix::CFrame::Put");
            return -1;
        }
        m_capacity = grown;
    }
    // No reference is added here, yet release_all releases each entry once, so a successful Put
    // takes over one reference from the caller.
    m_packet[m_packet_num] = packet;
    m_iov[m_packet_num].iov_base = packet->GetData();
    m_iov[m_packet_num].iov_len = static_cast<size_t>(len);
    ++m_packet_num;
    m_bytes += len;
    m_last_mark = mark;
    m_level = level_word;
    if (mark == 1) {
        m_sending = 0;
        m_marked = 1;
        m_age = -1;
    }
    return 0;
}

void CFrame::PutInfo(CMediaPacket* info, int len) {
    if (m_info)
        m_info->Release();
    m_info = info;
    m_info_len = len;
}

void CFrame::Reset() {
    release_all();
    m_bytes = 0;
    m_sending = 0;
    m_last_mark = 0;
    m_level = 1;
    m_marked = 0;
    m_age = 0;
    m_key_mask = 0;
    m_senders = 0;
}

void CFrame::release_all() {
    for (uint32_t i = 0; i < m_packet_num; ++i)
        m_packet[i]->Release();
    // Zeroing the count keeps a later Reset or the destructor from releasing the same packets
    // twice.
    m_packet_num = 0;
    if (m_info)
        m_info->Release();
    m_info = nullptr;
    m_info_len = 0;
}

} // namespace Quorix
} // namespace Darazad
