#pragma once

#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

/// One packet of a live media stream, supplied by the application.
///
/// The media buffer never copies the bytes: it keeps the object until no
/// sender needs it and then calls Release() exactly once, on whichever
/// thread finished with it.
class QUORIX_EXPORT CMediaPacket {
public:
    virtual ~CMediaPacket();

    /// The buffer no longer holds the packet; the object may go away.
    virtual void Release() = 0;
    /// @return the packet's bytes; they must stay valid and unchanged until Release().
    virtual char* GetData() = 0;
};

} // namespace Quorix
} // namespace Darazad
