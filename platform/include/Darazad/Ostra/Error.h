#pragma once

#include <Darazad/Ostra/OstraExport.h>

namespace Darazad {
namespace Ostra {

/// Code of the last failed base-services or component call on this thread,
/// printed as "0x%X".
/// @return an ErrorCode, 0 when none failed.
OSTRA_EXPORT unsigned int getLastError();
/// Sets the calling thread's last error code.
/// @param code an ErrorCode.
OSTRA_EXPORT void setLastError(unsigned int code);

/// Codes set by the base services.
enum ErrorCode : unsigned int {
    ERR_NONE = 0,                       ///< no failure
    ERR_INVALID_ARGUMENT = 0x80000001u, ///< a null or malformed argument
    ERR_NOT_FOUND = 0x80000002u,        ///< no such component, class or entry
    ERR_ALREADY_EXISTS = 0x80000003u,   ///< the name is taken
    ERR_SYSTEM = 0x80000004u,           ///< the operating system refused
    ERR_BAD_STATE = 0x80000005u,        ///< not allowed in the current state
};

} // namespace Ostra
} // namespace Darazad
