#pragma once

#include "R3/TFuncBox.h"

namespace Darazad {
namespace Quorix {

// The read side of the process-wide registry that R3Register fills: copies
// the entry named `name` into `entry`; false when there is none.
bool FindR3Entry(const char* name, R3Entry& entry);

} // namespace Quorix
} // namespace Darazad
