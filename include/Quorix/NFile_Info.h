#pragma once

#include <cstdint>

namespace Darazad {
namespace Quorix {

/// What a storage device reports about an open file (CNStorDev_IF::Stat()).
/// Times are seconds since 1970.
struct NFile_Info {
    int64_t m_create_time; ///< creation (status change) time
    int64_t m_access_time; ///< last access
    int64_t m_modify_time; ///< last modification
    int64_t m_size;        ///< bytes
    uint32_t m_flags;      ///< device-defined; 0 from the default device
    char m_path[256];      ///< NUL-terminated, at most 255 characters
};

} // namespace Quorix
} // namespace Darazad
