#include "Socket/Addr/DomainName.h"

#include "Socket/Addr/AddrResolve.h"

#include <Darazad/Ostra/Log.h>
#include <Quorix/Types.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

namespace {

bool firstOfFamily(const ADDR_RECORDS& records, int family, ADDR_RECORD* chosen) {
    int count = records.numRecords < ADDR_RECORDS_MAX ? records.numRecords : ADDR_RECORDS_MAX;
    for (int i = 0; i < count; ++i) {
        if (records.records[i].family == family) {
            *chosen = records.records[i];
            return true;
        }
    }
    return false;
}

} // namespace

bool checkLookupSockType(int socktype, const char* func) {
    if (socktype >= LOOKUP_SOCK_DEFAULT && socktype <= LOOKUP_SOCK_RAW)
        return true;
    OSTRA_LOG(LOG_WARN, "%s : SetDomainName failed! Invalid socktype :%d\n", func, socktype);
    return false;
}

bool chooseRecord(const ADDR_RECORDS& records, unsigned short port, int socktype, unsigned long long timeout_ms,
                  int priority, const char* func, ADDR_RECORD* chosen) {
    if (filterAddr(records, chosen, port, socktype, timeout_ms))
        return true;
    return fallbackRecord(records, priority, func, chosen);
}

bool fallbackRecord(const ADDR_RECORDS& records, int priority, const char* func, ADDR_RECORD* chosen) {
    if (priority != QRX_NO_PRIORITY && priority != QRX_IPV4_PRIORITY && priority != QRX_IPV6_PRIORITY) {
        OSTRA_LOG(LOG_WARN, "%s : SetDomainName failed! Invalid setPriority :%d\n", func, priority);
        return false;
    }
    if (records.numRecords < 1) {
        OSTRA_LOG(LOG_WARN, "%s : FilterIP failed! Invalid parameter, numRecords:%d\n", func, records.numRecords);
        return false;
    }
    if (priority == QRX_NO_PRIORITY) {
        OSTRA_LOG(LOG_WARN, "%s : FilterIP failed! Will set an IP by default\n", func);
        *chosen = records.records[0];
        return true;
    }
    if (priority == QRX_IPV4_PRIORITY) {
        OSTRA_LOG(LOG_WARN, "%s : FilterIP failed! Will set an IP by QRX_IPV4_PRIORITY\n", func);
        if (firstOfFamily(records, ADDR_FAMILY_IPV4, chosen))
            return true;
        OSTRA_LOG(LOG_WARN, "%s : Failed to set IPv4 address, IPv6 address will be set\n", func);
        return firstOfFamily(records, ADDR_FAMILY_IPV6, chosen);
    }
    OSTRA_LOG(LOG_WARN, "%s : FilterIP failed! Will set an IP by QRX_IPV6_PRIORITY\n", func);
    if (firstOfFamily(records, ADDR_FAMILY_IPV6, chosen))
        return true;
    OSTRA_LOG(LOG_WARN, "%s : Failed to set IPv6 address, IPv4 address will be set\n", func);
    return firstOfFamily(records, ADDR_FAMILY_IPV4, chosen);
}

} // namespace Quorix
} // namespace Darazad
