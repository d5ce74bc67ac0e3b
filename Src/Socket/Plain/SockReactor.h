#pragma once

#include "Core/SockBackend.h"

namespace Darazad {
namespace Quorix {

class CSock;

// What the reactor is told about a socket object (Core/SockBackend.h): its
// descriptor and the backend of its kind. Reliable-UDP descriptors are
// watched by the transport collector, the asynchronous TLS classes take
// registrations over through their hooks (CSock::doProxyRegister and the
// others) on the kernel's readiness, every other socket is the kernel's.
// The handler's socket operations (CNetHandler::RegisterSock and the
// others) are defined beside it, in SockReactor.cpp.
SockRef ReactorRef(CSock& sock);

} // namespace Quorix
} // namespace Darazad
