#pragma once

#include <Quorix/CSock.h>

#include <functional>
#include <string>

namespace Darazad {
namespace Quorix {
class CSockAddr;
}
} // namespace Darazad

namespace LiveRelay {

// Opens a listener on --bind and `port`. `open` opens the acceptor on an
// address (v6only false: one socket for IPv6 and IPv4 clients) and returns
// 0 or -1 with errno set. The default bind "::" serves both families, and
// falls back to 0.0.0.0 where the system has no IPv6. The port bound goes
// into `bound`. False, said on standard error with the address and the
// system's reason, when it cannot be opened.
bool listenOn(const std::string& bind, int port, const char* what, Darazad::Quorix::CSock& acceptor,
              const std::function<int(const Darazad::Quorix::CSockAddr&, bool v6only)>& open, int& bound);

// The bind address as clients reach it: 127.0.0.1 for an any-address.
std::string localHost(const std::string& bind);

} // namespace LiveRelay
