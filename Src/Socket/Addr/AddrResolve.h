#pragma once

#include "Socket/Addr/AddrRecords.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

// Name services of the address setters. Texts that cannot be host names
// (see isLookupName) are refused without asking the name service; the
// others go to the asynchronous resolver (CGetHostByName), and the choice
// among several addresses to the reachability filter (CNetCheckManager).

// The first answer of the requested family, copied into `out` when it fits
// into `outlen` bytes; waits at most 3000 ms.
bool resolveAddr(const ADDR_INFO& request, sockaddr* out, unsigned int outlen);

// The single address of a SetIp with a host name: the first stream answer
// of `family` (ADDR_FAMILY_IPV4 or ADDR_FAMILY_IPV6), of that family for sure.
bool resolveFirst(const char* name, int family, sockaddr_storage* out);

// Up to ADDR_RECORDS_MAX answers in the resolver's order; true with at least
// one record. `timeout_ms` is the caller's limit for the wait (0: none).
bool resolveAddrAll(const ADDR_INFO& request, ADDR_RECORDS* out, unsigned long long timeout_ms);

// Picks the record to connect to among `records` for `port`: with a single
// record, or for a lookup that is not for streams, the first one; among
// several stream candidates the first to accept a connection within
// `timeout_ms` (0: no limit). False when none did, and the caller applies
// its own preference.
bool filterAddr(const ADDR_RECORDS& records, ADDR_RECORD* chosen, unsigned short port, int socktype,
                unsigned long long timeout_ms);

} // namespace Quorix
} // namespace Darazad
