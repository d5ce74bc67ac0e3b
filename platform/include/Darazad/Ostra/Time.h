#pragma once

#include <Darazad/Ostra/OstraExport.h>

#include <cstdint>

namespace Darazad {
namespace Ostra {

/// Readings of a clock that never goes back (the monotonic clock).
class OSTRA_EXPORT CTime {
public:
    /// @return milliseconds since an arbitrary start.
    static uint64_t getCurrentMilliSecond();
    /// @return microseconds since the same start.
    static uint64_t getCurrentMicroSecond();
};

} // namespace Ostra
} // namespace Darazad
