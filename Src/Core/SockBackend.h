#pragma once

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class SockBackend;
struct SEvent;

// What the registry is told about a socket object when a handler registers,
// changes or removes it: its descriptor and the backend that serves it. The
// socket layer makes it (Socket/Plain/SockReactor.h); the reactor knows no
// socket class.
struct SockRef {
    int fd = -1;
    SockBackend* backend = nullptr;
    // The socket object, for the backend's registration hooks.
    void* object = nullptr;
    // A kind of object that may hold a listening descriptor: its registry
    // lines are written at Warn when the status registry lists one.
    bool may_listen = false;
};

// How a callback's receives left its socket's input: not known, short (the
// last returned less than asked), none (the last would block).
enum class InputLeft : uint8_t { Unknown, Short, None };

// Where the readiness of a kind of socket comes from, and who may take its
// registration calls over. A registered record keeps its backend (with its
// pool and itself, the handle the epoll data carries), so nothing asks
// which kind a socket is after its registration. The reactor has two
// sources: the pool's own epoll wait for operating-system sockets
// (KernelSockets) and the reliable-UDP collector (CZurtIoCollecter); the
// socket layer adds the asynchronous TLS classes, which take registrations
// over on the kernel's readiness.
//
// The readiness calls are made with the record locked (RecordLock); they
// return -1 with errno set when the socket cannot be watched.
class SockBackend {
public:
    virtual ~SockBackend() = default;

    // Registration hooks, called before the registry acts on `sock`: -1 means
    // the backend took the call over (the registry does nothing more and
    // reports success). The general forms skip them.
    virtual int HookRegister(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout) { return 0; }
    virtual int HookUnregister(CNetHandler* handler, const SockRef& sock, unsigned int mask) { return 0; }
    virtual int HookRemove(CNetHandler* handler, const SockRef& sock) { return 0; }

    // A new record starts being watched per its mask.
    virtual int Watch(SEvent* rec) = 0;
    // The interest of an idle record changed (its mask, or it was parked).
    virtual int Change(SEvent* rec) = 0;
    // An idle record is removed (or its pool goes away): nothing of it stays.
    virtual void Forget(SEvent* rec) = 0;
    // A queued record is to stay unwatched: its removal is pending, or its
    // owner is gone.
    virtual void Pause(SEvent* rec) = 0;
    // The socket timer queues the record for a time-out.
    virtual void Expired(SEvent* rec) = 0;
    // The dispatch of the record ended: re-armed, with `again` set to the
    // ready bits to queue it with once more (what the callback left ready),
    // 0 when it goes idle. `held`: its object holds input no readiness
    // reports, so it goes round again whatever the socket shows.
    virtual int AfterDispatch(SEvent* rec, InputLeft input, bool held, uint16_t& again) = 0;
    // The kind of descriptor for the dumps ("TCP", "UDP", ...); nullptr
    // when `fd` is not this backend's to name.
    virtual const char* KindText(int64_t fd) = 0;
};

} // namespace Quorix
} // namespace Darazad
