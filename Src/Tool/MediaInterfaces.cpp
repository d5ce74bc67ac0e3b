#include <Quorix/CLevel2Buffer_IF.h>
#include <Quorix/CMediaPacket.h>

namespace Darazad {
namespace Quorix {

// Out of line, so that the interfaces' type information lives in the library.
CMediaPacket::~CMediaPacket() = default;
CLevel2Buffer_IF::~CLevel2Buffer_IF() = default;

} // namespace Quorix
} // namespace Darazad
