#include "Socket/Addr/AddrText.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Darazad {
namespace Quorix {

namespace {

// "[" + 45 address characters + "%" + scope + "]:65535", with room to spare.
const size_t IPV6_LITERAL_MAX = 80;
const size_t IPV4_LITERAL_MAX = 15;
const size_t HOST_NAME_MAX_LEN = 253;
const size_t LABEL_MAX = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Decimal digits in [begin, end) whose value is at most `max`.
bool parseDecimal(const char* begin, const char* end, uint64_t max, uint64_t* out) {
    if (begin == end || end - begin > 10)
        return false;
    uint64_t value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (!isDigit(*p))
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value > max)
        return false;
    *out = value;
    return true;
}

// A numeric scope id, or the index of the named interface.
bool parseScope(const char* begin, const char* end, uint32_t* out) {
    uint64_t value = 0;
    if (parseDecimal(begin, end, UINT32_MAX, &value)) {
        *out = static_cast<uint32_t>(value);
        return true;
    }
    size_t len = static_cast<size_t>(end - begin);
    if (len == 0 || len >= IF_NAMESIZE || isDigit(*begin))
        return false;
    char name[IF_NAMESIZE];
    memcpy(name, begin, len);
    name[len] = '\0';
    unsigned int index = if_nametoindex(name);
    if (index == 0)
        return false;
    *out = index;
    return true;
}

bool copyOut(const char* text, int n, char* buf, size_t len) {
    if (n < 0 || static_cast<size_t>(n) >= len)
        return false;
    memcpy(buf, text, static_cast<size_t>(n) + 1);
    return true;
}

} // namespace

bool parseIPv4Literal(const char* text, in_addr* out) {
    if (text == nullptr)
        return false;
    size_t n = strnlen(text, IPV4_LITERAL_MAX + 1);
    if (n == 0 || n > IPV4_LITERAL_MAX)
        return false;
    return inet_pton(AF_INET, text, out) == 1;
}

bool parseIPv6Literal(const char* text, sockaddr_in6* out, bool* has_port) {
    if (text == nullptr)
        return false;
    size_t n = strnlen(text, IPV6_LITERAL_MAX + 1);
    if (n == 0 || n > IPV6_LITERAL_MAX)
        return false;
    const char* begin = text;
    const char* end = text + n;
    uint64_t port = 0;
    bool port_given = false;
    if (*begin == '[') {
        const char* close = static_cast<const char*>(memchr(begin, ']', n));
        if (close == nullptr)
            return false;
        if (close + 1 != end) {
            if (close[1] != ':' || !parseDecimal(close + 2, end, 65535, &port))
                return false;
            port_given = true;
        }
        ++begin;
        end = close;
    }
    const char* percent = static_cast<const char*>(memchr(begin, '%', static_cast<size_t>(end - begin)));
    const char* addr_end = percent ? percent : end;
    char addr_text[INET6_ADDRSTRLEN];
    size_t addr_len = static_cast<size_t>(addr_end - begin);
    if (addr_len == 0 || addr_len >= sizeof addr_text)
        return false;
    memcpy(addr_text, begin, addr_len);
    addr_text[addr_len] = '\0';
    in6_addr addr;
    if (inet_pton(AF_INET6, addr_text, &addr) != 1)
        return false;
    uint32_t scope = 0;
    if (percent != nullptr && !parseScope(percent + 1, end, &scope))
        return false;

    out->sin6_family = AF_INET6;
    out->sin6_flowinfo = 0;
    out->sin6_addr = addr;
    out->sin6_scope_id = scope;
    if (port_given)
        out->sin6_port = htons(static_cast<uint16_t>(port));
    if (has_port != nullptr)
        *has_port = port_given;
    return true;
}

bool isIPv4Mapped(const in6_addr& addr) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(addr.s6_addr, prefix, sizeof prefix) == 0;
}

in_addr mappedIPv4(const in6_addr& addr) {
    in_addr v4;
    memcpy(&v4.s_addr, addr.s6_addr + 12, 4);
    return v4;
}

in6_addr mapIPv4(const in_addr& addr) {
    in6_addr v6;
    memset(&v6, 0, sizeof v6);
    v6.s6_addr[10] = 0xff;
    v6.s6_addr[11] = 0xff;
    memcpy(v6.s6_addr + 12, &addr.s_addr, 4);
    return v6;
}

bool formatIPv4(const in_addr& addr, char* buf, size_t len) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    char text[16];
    int n = snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return copyOut(text, n, buf, len);
}

bool formatIPv6(const in6_addr& addr, char* buf, size_t len) {
    const unsigned char* b = addr.s6_addr;
    unsigned int groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = (static_cast<unsigned int>(b[2 * i]) << 8) | b[2 * i + 1];

    int best = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2)
        best = -1;

    char text[48];
    int n = 0;
    if (best == 0 && (best_len == 6 || (best_len == 5 && groups[5] == 0xffff))) {
        n = snprintf(text, sizeof text, "%s%u.%u.%u.%u", best_len == 6 ? "::" : "::ffff:", b[12], b[13], b[14], b[15]);
        return copyOut(text, n, buf, len);
    }
    for (int i = 0; i < 8; ++i) {
        if (best >= 0 && i >= best && i < best + best_len) {
            if (i == best)
                text[n++] = ':';
            continue;
        }
        if (i != 0)
            text[n++] = ':';
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%x", groups[i]);
    }
    if (best >= 0 && best + best_len == 8)
        text[n++] = ':';
    text[n] = '\0';
    return copyOut(text, n, buf, len);
}

bool isLookupName(const char* text) {
    in_addr v4;
    if (parseIPv4Literal(text, &v4))
        return true;
    if (text == nullptr)
        return false;
    size_t n = strnlen(text, HOST_NAME_MAX_LEN + 1);
    if (n > HOST_NAME_MAX_LEN)
        return false;
    if (n > 0 && text[n - 1] == '.')
        --n;
    if (n == 0)
        return false;
    size_t label_len = 0;
    bool label_digits = true;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '.') {
            if (label_len == 0)
                return false;
            label_len = 0;
            label_digits = true;
            continue;
        }
        if (!isNameChar(c) || ++label_len > LABEL_MAX)
            return false;
        if (!isDigit(c))
            label_digits = false;
    }
    return label_len > 0 && !label_digits;
}

} // namespace Quorix
} // namespace Darazad
