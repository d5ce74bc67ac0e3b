/*
 * Keeps the last error code per thread, so a failure on one thread never overwrites another's.
 */
#include <Darazad/Ostra/Error.h>

namespace Darazad {
namespace Ostra {

namespace {
thread_local unsigned int t_last_error = ERR_NONE;
}

unsigned int getLastError() { return t_last_error; }
void setLastError(unsigned int code) { t_last_error = code; }

} // namespace Ostra
} // namespace Darazad
