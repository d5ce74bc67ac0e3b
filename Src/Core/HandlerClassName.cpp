/*
 * Writes a handler's readable class name into the caller's buffer, falling back to the raw type
 * name when demangling fails; a zero length leaves the buffer untouched.
 */
#include "Core/HandlerState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

namespace Darazad {
namespace Quorix {

const char* HandlerClassName(const CNetHandler* h, char* buf, size_t len) {
    if (len == 0)
        return buf;
    if (!h) {
        snprintf(buf, len, "NULL");
        return buf;
    }
    const char* mangled = typeid(*h).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    snprintf(buf, len, "%s", (status == 0 && plain) ? plain : mangled);
    // The demangler allocates its result with malloc; freeing null after a failure is harmless.
    std::free(plain);
    return buf;
}

} // namespace Quorix
} // namespace Darazad
