#include "Socket/Addr/AddrResolve.h"

#include "Socket/Addr/AddrText.h"
#include "Socket/Addr/CGetHostByName.h"
#include "Socket/Reach/CNetCheckManager.h"

#include <Quorix/Types.h>

#include <cstring>

namespace Darazad {
namespace Quorix {

bool resolveAddr(const ADDR_INFO& request, sockaddr* out, unsigned int outlen) {
    if (request.name == nullptr || !isLookupName(request.name))
        return false;
    return CGetHostByName::getAddrInfo(&request, out, outlen);
}

bool resolveFirst(const char* name, int family, sockaddr_storage* out) {
    ADDR_INFO request = {name, family, LOOKUP_SOCK_STREAM};
    return resolveAddr(request, reinterpret_cast<sockaddr*>(out), sizeof *out) &&
           out->ss_family == toPlatformFamily(family);
}

bool resolveAddrAll(const ADDR_INFO& request, ADDR_RECORDS* out, unsigned long long timeout_ms) {
    memset(out, 0, sizeof *out);
    if (request.name == nullptr || !isLookupName(request.name))
        return false;
    return CGetHostByName::getAddrInfoAll(&request, out, timeout_ms);
}

bool filterAddr(const ADDR_RECORDS& records, ADDR_RECORD* chosen, unsigned short port, int socktype,
                unsigned long long timeout_ms) {
    return CNetCheckManager::FilterIP(&records, chosen, port, socktype, timeout_ms);
}

} // namespace Quorix
} // namespace Darazad
