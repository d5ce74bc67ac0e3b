#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace Darazad {
namespace Quorix {

// Textual forms of IPv4 and IPv6 addresses. The parsers take text from
// outside (configuration, protocol lines): they look at a bounded number of
// characters and refuse anything that is not exactly an address.

// Dotted decimal, four parts of 0 to 255.
bool parseIPv4Literal(const char* text, in_addr* out);

// "addr", "addr%scope", "[addr]", "[addr%scope]" and "[addr%scope]:port";
// the scope is a number or an interface name. Fills family, address and
// scope id of `out` (flow information 0), and the port when the text carries
// one, which `has_port` reports; the port of `out` is left alone otherwise.
bool parseIPv6Literal(const char* text, sockaddr_in6* out, bool* has_port);

// True for ::ffff:a.b.c.d (80 zero bits, 16 one bits).
bool isIPv4Mapped(const in6_addr& addr);
in_addr mappedIPv4(const in6_addr& addr);
in6_addr mapIPv4(const in_addr& addr);

// Print into `buf` when the text and its NUL fit into `len` bytes.
bool formatIPv4(const in_addr& addr, char* buf, size_t len);
// Lower-case hexadecimal groups without leading zeros; the longest run of two
// or more zero groups (the first on a tie) becomes "::"; ::a.b.c.d and
// ::ffff:a.b.c.d keep their IPv4 part in dotted decimal.
bool formatIPv6(const in6_addr& addr, char* buf, size_t len);

// True for a text worth asking the name service about: a dotted IPv4
// literal, or a host name of at most 253 characters in labels of letters,
// digits, '-' and '_' (1 to 63 each, one trailing dot allowed) whose last
// label is not all digits. Malformed numeric addresses such as "256.1.1.1"
// are thereby never resolved as names.
bool isLookupName(const char* text);

} // namespace Quorix
} // namespace Darazad
