#pragma once

#include <Darazad/Ostra/OstraExport.h>

namespace Darazad {
namespace Ostra {

// Code of the last failed base-services or component call on this thread,
// printed as "0x%X"; 0 when none failed.
OSTRA_EXPORT unsigned int getLastError();
OSTRA_EXPORT void setLastError(unsigned int code);

// Codes set by the base services.
enum ErrorCode : unsigned int {
    ERR_NONE = 0,
    ERR_INVALID_ARGUMENT = 0x80000001u,
    ERR_NOT_FOUND = 0x80000002u,
    ERR_ALREADY_EXISTS = 0x80000003u,
    ERR_SYSTEM = 0x80000004u,
    ERR_BAD_STATE = 0x80000005u,
};

} // namespace Ostra
} // namespace Darazad
