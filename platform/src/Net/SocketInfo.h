#pragma once

#include <string>

namespace Darazad {
namespace Platform {

enum class SocketKind { Stream, Datagram, Raw, Other, Error };

// The socket type option of `fd`.
SocketKind GetSocketKind(int fd);

// Text and port of the bound (`peer` false) or peer address of `fd`; false
// when the socket has none.
bool GetEndpoint(int fd, bool peer, std::string& ip, unsigned int& port);

} // namespace Platform
} // namespace Darazad
