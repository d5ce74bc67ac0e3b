#pragma once

#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CMediaBuffer;
class CMediaPacket;

/// A second-level buffer, implemented by the application: the media buffer
/// offers it every packet as it arrives, under the media buffer's lock (a
/// recorder, a repacketiser).
class QUORIX_EXPORT CLevel2Buffer_IF {
public:
    CLevel2Buffer_IF() : m_next(nullptr) {}
    /// @param other the buffer to copy (the list link is copied as it is).
    CLevel2Buffer_IF(const CLevel2Buffer_IF& other) = default;
    /// @param other the buffer to copy. @return this object.
    CLevel2Buffer_IF& operator=(const CLevel2Buffer_IF& other) = default;
    virtual ~CLevel2Buffer_IF();

    /// A packet arrived. It stays the media buffer's: keep it only as long
    /// as it is held there. It must not call back into the media buffer.
    /// @param packet the packet. @param len its bytes.
    /// @param mark 1 on a frame's last packet. @param level as CMediaBuffer::Put().
    /// @return a negative value takes this buffer off the media buffer's list.
    virtual int Put(CMediaPacket* packet, int len, int mark, int level) = 0;

private:
    friend class CMediaBuffer;
    CLevel2Buffer_IF* m_next; // link of the media buffer's list
};

} // namespace Quorix
} // namespace Darazad
