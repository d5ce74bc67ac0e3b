// Address texts: the literal parsers and SetIp of the three address classes.
// Whatever is taken must print to a text that reads back as the same address.
#include "FuzzSupport.h"

#include "Socket/Addr/AddrText.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace Darazad::Quorix;
using QuorixFuzz::broken;

namespace {

// Addresses are compared in binary form, since one address can have several spellings. A text the
// parser rejects is no failure; broken() does not return, so the first failed check ends the run.
void checkLiterals(const std::string& text) {
    const char* t = text.c_str();
    in_addr v4{};
    if (parseIPv4Literal(t, &v4)) {
        char back[INET_ADDRSTRLEN];
        in_addr again{};
        // The order matters: back is read only once formatting has succeeded, and again only once
        // back has parsed.
        if (!formatIPv4(v4, back, sizeof back) || !parseIPv4Literal(back, &again) || again.s_addr != v4.s_addr)
            broken("IPv4 literal does not read back", text);
        if (!isLookupName(t))
            broken("IPv4 literal not worth a lookup", text);
    }
    sockaddr_in6 v6{};
    bool has_port = false;
    if (parseIPv6Literal(t, &v6, &has_port)) {
        char back[INET6_ADDRSTRLEN];
        sockaddr_in6 again{};
        // The text is made from the address alone, so no port flag is asked for and only the 16
        // address bytes are compared.
        if (!formatIPv6(v6.sin6_addr, back, sizeof back) || !parseIPv6Literal(back, &again, nullptr) ||
            std::memcmp(&again.sin6_addr, &v6.sin6_addr, sizeof v6.sin6_addr) != 0)
            broken("IPv6 literal does not read back", text);
        if (!has_port && v6.sin6_port != 0)
            broken("IPv6 literal without port set one", text);
    }
}

void checkIPv4(const char* t, const std::string& text) {
    CSockAddrIPv4 a;
    if (a.SetIp(t) != 0)
        return;
    char back[INET_ADDRSTRLEN];
    CSockAddrIPv4 b;
    if (!a.GetIpStr(back, sizeof back) || b.SetIp(back) != 0 || b.GetIp() != a.GetIp())
        broken("CSockAddrIPv4 text does not read back", text);
}

void checkIPv6(const char* t, const std::string& text) {
    CSockAddrIPv6 a;
    if (a.SetIp(t) != 0)
        return;
    char back[INET6_ADDRSTRLEN];
    CSockAddrIPv6 b;
    sockaddr_in6 sa{}, sb{};
    if (!a.GetIpStr(back, sizeof back) || b.SetIp(back) != 0)
        broken("CSockAddrIPv6 text does not read back", text);
    a.GetAddr(reinterpret_cast<sockaddr*>(&sa));
    b.GetAddr(reinterpret_cast<sockaddr*>(&sb));
    if (std::memcmp(&sa.sin6_addr, &sb.sin6_addr, sizeof sa.sin6_addr) != 0)
        broken("CSockAddrIPv6 text reads back as another address", text);
}

void checkStorage(const char* t, const std::string& text) {
    CSockAddrStorage s;
    if (s.SetIp(t) != 0) {
        // s is new here, so this covers a failed first SetIp, not one that follows an earlier
        // success.
        if (s.IsValid() || s.GetInputType() != 0)
            broken("CSockAddrStorage holds an address after a failed SetIp", text);
        return;
    }
    if (t[0] == '\0')
        return; // the any address, taken but without a text to remember
    if (!s.IsValid())
        broken("CSockAddrStorage invalid after SetIp succeeded", text);
    char back[128];
    // Unlike the two checks above, this wants the very spelling that was given, not just an equal
    // address. An accepted text must therefore fit in back with its NUL, 127 characters at most.
    if (!s.GetIpStr(back, sizeof back) || std::strcmp(back, t) != 0)
        broken("CSockAddrStorage does not keep its text", text);
    CSockAddrStorage copy(s);
    // The copy is taken before the port is set, so each object has to accept port 80 by itself and
    // still compare equal afterwards.
    if (s.SetPort(80) != 0 || copy.SetPort(80) != 0 || !(copy == s))
        broken("CSockAddrStorage copy differs", text);
    sockaddr_storage native{};
    if (s.GetAddr(reinterpret_cast<sockaddr*>(&native)) == nullptr || s.GetAddrLen() == 0)
        broken("CSockAddrStorage without native address", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorixFuzz::quietLogs();
    // The input carries no terminating NUL of its own; the string adds the one that c_str()
    // readers need.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str(); // the setters see the text up to its first NUL
    checkLiterals(text);
    // A host name would go to the name service: not what is tested here.
    in_addr unused{};
    if (isLookupName(t) && !parseIPv4Literal(t, &unused))
        return 0;
    checkIPv4(t, text);
    checkIPv6(t, text);
    checkStorage(t, text);
    return 0;
}
