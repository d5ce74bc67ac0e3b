#include "Socket/Plain/SockReactor.h"

#include "Core/CNetSock.h"
#include "Core/CZurtIoCollecter.h"
#include "Core/HandlerState.h"
#include "Core/KernelSockets.h"
#include "Socket/Plain/SockRange.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CSock.h>
#include <Quorix/Types.h>

namespace Darazad {
namespace Quorix {

namespace {

// Kernel readiness, registrations passed through the object's hooks.
class HookedSockets : public KernelSockets {
public:
    int HookRegister(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout) override {
        CSock& s = *static_cast<CSock*>(sock.object);
        return s.doProxyRegister(handler, s, mask, timeout);
    }
    int HookUnregister(CNetHandler* handler, const SockRef& sock, unsigned int mask) override {
        CSock& s = *static_cast<CSock*>(sock.object);
        return s.doProxyUnregisterSock(handler, s, mask);
    }
    int HookRemove(CNetHandler* handler, const SockRef& sock) override {
        CSock& s = *static_cast<CSock*>(sock.object);
        return s.doProxyRemoveSock(handler, s);
    }
};

SockBackend& hooked() {
    static HookedSockets* backend = new HookedSockets; // outlives static destruction
    return *backend;
}

} // namespace

SockRef ReactorRef(CSock& sock) {
    SockRef ref;
    ref.fd = sock.GetHandle();
    ref.object = &sock;
    // Only an acceptor, or a socket object of no known kind, can hold a
    // listening descriptor.
    ref.may_listen = sock.GetType() == SOCK_KIND_ACCEPTOR || sock.GetType() == SOCK_KIND_UNKNOWN;
    if (sock.GetType() == SOCK_KIND_SSL_ASYNC)
        ref.backend = &hooked();
    else if (isTransportFd(ref.fd))
        ref.backend = &CZurtIoCollecter::Backend();
    else
        ref.backend = &KernelSockets::Get();
    return ref;
}

// The handler's socket operations: a registration holds a reference on the
// handler for its duration and is refused once the handler is closing.

int CNetHandler::RegisterSock(CSock& sock, unsigned int mask, int timeout) {
    if (!HandlerAccess::IsOpen(this))
        return -1;
    AddRef();
    int r = CNetSock::RegisterSock(this, ReactorRef(sock), mask, timeout);
    DecRef();
    return r;
}

int CNetHandler::generalRegisterSock(CSock& sock, unsigned int mask, int timeout) {
    if (!HandlerAccess::IsOpen(this))
        return -1;
    AddRef();
    int r = CNetSock::generalRegisterSock(this, ReactorRef(sock), mask, timeout);
    DecRef();
    return r;
}

int CNetHandler::UnregisterSock(CSock& sock, unsigned int mask) {
    return CNetSock::UnregisterSock(this, ReactorRef(sock), mask);
}
int CNetHandler::generalUnregisterSock(CSock& sock, unsigned int mask) {
    return CNetSock::generalUnregisterSock(this, ReactorRef(sock), mask);
}
int CNetHandler::RemoveSock(CSock& sock) { return CNetSock::RemoveSock(this, ReactorRef(sock)); }
int CNetHandler::generalRemoveSock(CSock& sock) { return CNetSock::generalRemoveSock(this, ReactorRef(sock)); }
int CNetHandler::CheckSock(CSock& sock) { return CNetSock::CheckSock(this, ReactorRef(sock)); }

} // namespace Quorix
} // namespace Darazad
