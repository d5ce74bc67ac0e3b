#pragma once

#include "Socket/Addr/AddrRecords.h"

namespace Darazad {
namespace Quorix {

// Steps shared by the SetDomainName setters of the address classes; `func`
// names the setter in the log lines.

// True for the socket kinds a setter accepts: -1, 0, 1 and 2.
bool checkLookupSockType(int socktype, const char* func);

// The record a setter takes among `records`: the one filterAddr picks, or
// else the fallback for `priority`.
bool chooseRecord(const ADDR_RECORDS& records, unsigned short port, int socktype, unsigned long long timeout_ms,
                  int priority, const char* func, ADDR_RECORD* chosen);

// The record taken when no address proved reachable: the first one
// (QRX_NO_PRIORITY), or the first of the preferred family and else the first
// of the other. False for no records or an unknown preference.
bool fallbackRecord(const ADDR_RECORDS& records, int priority, const char* func, ADDR_RECORD* chosen);

} // namespace Quorix
} // namespace Darazad
