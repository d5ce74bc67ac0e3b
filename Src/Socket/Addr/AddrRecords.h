#pragma once

#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

// Family codes of the resolver's requests and records. They keep the same
// values on every platform; the platform's AF_* values (AF_INET6 is 10 on
// Linux) appear only at system calls and in native socket addresses.
enum AddrFamily : int {
    ADDR_FAMILY_UNSPEC = 0,
    ADDR_FAMILY_IPV4 = 2,
    ADDR_FAMILY_IPV6 = 23,
};

// The platform family of a family code; -1 for an unknown code.
inline int toPlatformFamily(int family) {
    switch (family) {
    case ADDR_FAMILY_UNSPEC:
        return AF_UNSPEC;
    case ADDR_FAMILY_IPV4:
        return AF_INET;
    case ADDR_FAMILY_IPV6:
        return AF_INET6;
    default:
        return -1;
    }
}

// The family code of a platform family; -1 for a family other than IPv4/IPv6.
inline int fromPlatformFamily(int af) {
    switch (af) {
    case AF_INET:
        return ADDR_FAMILY_IPV4;
    case AF_INET6:
        return ADDR_FAMILY_IPV6;
    default:
        return -1;
    }
}

// A name lookup: the host name, the wanted family (ADDR_FAMILY_*) and the
// socket kind (LookupSockType).
struct ADDR_INFO {
    const char* name;
    int family;
    int socktype;
};

enum {
    ADDR_RECORD_TEXT_LEN = 48,
    ADDR_RECORDS_MAX = 10,
};

// One resolved address: numeric text and family code.
struct ADDR_RECORD {
    char ipstr[ADDR_RECORD_TEXT_LEN];
    int family;
};

// The resolved addresses of one name, in the resolver's order.
struct ADDR_RECORDS {
    ADDR_RECORD records[ADDR_RECORDS_MAX];
    int numRecords;
};

static_assert(sizeof(ADDR_RECORDS) == 524, "resolver records keep their layout");

} // namespace Quorix
} // namespace Darazad
