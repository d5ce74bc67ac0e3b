#pragma once

#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CMediaBuffer;
class CMediaPacket;

// A second-level buffer, implemented by the application: the media buffer
// offers it every packet as it arrives, under the media buffer's lock.
class QUORIX_EXPORT CLevel2Buffer_IF {
public:
    CLevel2Buffer_IF() : m_next(nullptr) {}
    CLevel2Buffer_IF(const CLevel2Buffer_IF& other) = default;
    CLevel2Buffer_IF& operator=(const CLevel2Buffer_IF& other) = default;
    virtual ~CLevel2Buffer_IF();

    // Arguments as given to CMediaBuffer::Put. The packet stays the media
    // buffer's; keep it only as long as it is held there. A negative result
    // takes this buffer off the media buffer's list.
    virtual int Put(CMediaPacket* packet, int len, int mark, int level) = 0;

private:
    friend class CMediaBuffer;
    CLevel2Buffer_IF* m_next; // link of the media buffer's list
};

} // namespace Quorix
} // namespace Darazad
