/*
 * Turns host names into socket addresses with blocking getaddrinfo calls. lookup checks the name
 * and builds the hints, qualifies filters the answers, and the resolvers then copy the first match
 * or turn the matches into text records. Whoever calls lookup must free the list it returns.
 * filterAddr works on such a set of records and makes no lookup of its own.
 */
#include "Socket/AddrResolve.h"

#include "Socket/AddrText.h"

#include <Darazad/Ostra/Log.h>
#include <Quorix/Types.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

int platformSockType(int socktype) {
    switch (socktype) {
    case LOOKUP_SOCK_DGRAM:
        return SOCK_DGRAM;
    case LOOKUP_SOCK_RAW:
        return SOCK_RAW;
    case SOCK_TYPE_ALL:
        // With 0, getaddrinfo answers for each socket type, so one address can come back several
        // times.
        return 0;
    default:
        return SOCK_STREAM;
    }
}

// An unknown family code asks for any family.
int hintFamily(const ADDR_INFO& request) {
    int af = toPlatformFamily(request.family);
    return af < 0 ? AF_UNSPEC : af;
}

// getaddrinfo with the request's hints; null (logged) on failure.
addrinfo* lookup(const ADDR_INFO& request, const char* func) {
    if (request.name == nullptr || !isLookupName(request.name))
        return nullptr;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = hintFamily(request);
    hints.ai_socktype = platformSockType(request.socktype);
    addrinfo* answers = nullptr;
    int rc = getaddrinfo(request.name, nullptr, &hints, &answers);
    if (rc != 0) {
        // EAI_SYSTEM only says that the cause is in errno; the other codes have their own texts in
        // gai_strerror.
        int code = rc == EAI_SYSTEM ? errno : rc;
        OSTRA_LOG(LOG_WARN, "%s : getaddrinfo failed, errno:%d, %s!\n", func, code,
                  rc == EAI_SYSTEM ? strerror(code) : gai_strerror(rc));
        return nullptr;
    }
    return answers;
}

// An answer of the asked family carrying an IPv4 or IPv6 address.
bool qualifies(const addrinfo* ai, int hint_family) {
    if (ai->ai_addr == nullptr || fromPlatformFamily(ai->ai_family) < 0)
        return false;
    return hint_family == AF_UNSPEC || ai->ai_family == hint_family;
}

// Expects an answer that passed qualifies: whatever is not AF_INET is read as a sockaddr_in6. The
// address is copied into a local of the right type rather than read through a cast pointer.
bool toRecord(const addrinfo* ai, ADDR_RECORD* record) {
    bool ok = false;
    if (ai->ai_family == AF_INET) {
        sockaddr_in sa;
        memcpy(&sa, ai->ai_addr, sizeof sa);
        ok = formatIPv4(sa.sin_addr, record->ipstr, sizeof record->ipstr);
    } else {
        sockaddr_in6 sa;
        memcpy(&sa, ai->ai_addr, sizeof sa);
        ok = formatIPv6(sa.sin6_addr, record->ipstr, sizeof record->ipstr);
    }
    record->family = fromPlatformFamily(ai->ai_family);
    return ok;
}

} // namespace

bool resolveAddr(const ADDR_INFO& request, sockaddr* out, unsigned int outlen) {
    addrinfo* answers = lookup(request, __func__);
    if (answers == nullptr)
        return false;
    int af = hintFamily(request);
    bool found = false;
    for (const addrinfo* ai = answers; ai != nullptr; ai = ai->ai_next) {
        if (!qualifies(ai, af))
            continue;
        // The first qualifying answer decides. If it does not fit, the search ends with false and
        // no later, shorter answer is tried: on Linux an outlen of 16 holds a sockaddr_in but not
        // a 28-byte sockaddr_in6.
        if (ai->ai_addrlen > outlen)
            OSTRA_LOG(LOG_ERROR, "GetHostByName failed, the buffer too short to save the address!\n");
        else {
            memcpy(out, ai->ai_addr, ai->ai_addrlen);
            found = true;
        }
        break;
    }
    freeaddrinfo(answers);
    return found;
}

// The family is compared again because hintFamily turns an unknown code into AF_UNSPEC, which lets
// resolveAddr succeed with either family. toPlatformFamily is negative for such a code, so the
// result is false although out has been written.
bool resolveFirst(const char* name, int family, sockaddr_storage* out) {
    ADDR_INFO request = {name, family, LOOKUP_SOCK_STREAM};
    return resolveAddr(request, reinterpret_cast<sockaddr*>(out), sizeof *out) &&
           out->ss_family == toPlatformFamily(family);
}

bool resolveAddrAll(const ADDR_INFO& request, ADDR_RECORDS* out, unsigned long long timeout_ms) {
    memset(out, 0, sizeof *out);
    addrinfo* answers = lookup(request, __func__);
    if (answers == nullptr)
        return false;
    int af = hintFamily(request);
    bool ok = true;
    for (const addrinfo* ai = answers; ai != nullptr; ai = ai->ai_next) {
        if (!qualifies(ai, af))
            continue;
        // A full buffer is not a failure: the records stored so far are kept and the remaining
        // answers are dropped.
        if (out->numRecords == ADDR_RECORDS_MAX) {
            OSTRA_LOG(LOG_WARN, "The buffer too short to save the address information!\n");
            break;
        }
        // Written straight into the next free slot, which counts only once numRecords is raised
        // below.
        if (!toRecord(ai, &out->records[out->numRecords])) {
            OSTRA_LOG(LOG_WARN, "addrToStr failed\n");
            ok = false;
            break;
        }
        ++out->numRecords;
    }
    freeaddrinfo(answers);
    // All or nothing: one address that cannot be formatted also discards the records stored before
    // it.
    if (!ok)
        memset(out, 0, sizeof *out);
    return ok && out->numRecords > 0;
}

bool filterAddr(const ADDR_RECORDS& records, ADDR_RECORD* chosen, unsigned short port, int socktype,
                unsigned long long timeout_ms) {
    memset(chosen, 0, sizeof *chosen);
    if (records.numRecords < 1)
        return false;
    // Two or more candidates for a stream socket give false with chosen still zeroed; for other
    // socket types the first record is taken.
    if (records.numRecords > 1 && socktype == LOOKUP_SOCK_STREAM)
        return false;
    *chosen = records.records[0];
    return true;
}

} // namespace Quorix
} // namespace Darazad
