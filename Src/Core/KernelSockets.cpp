#include "Core/KernelSockets.h"

#include "Core/CThreadPool.h"
#include "Net/SocketInfo.h"

namespace Darazad {
namespace Quorix {

KernelSockets& KernelSockets::Get() {
    static KernelSockets* backend = new KernelSockets; // outlives static destruction
    return *backend;
}

int KernelSockets::Watch(SEvent* rec) { return rec->m_pool->Multiplexer().Add(rec); }

int KernelSockets::Change(SEvent* rec) { return rec->m_pool->Multiplexer().Modify(rec); }

void KernelSockets::Forget(SEvent* rec) { rec->m_pool->Multiplexer().Remove(rec); }

// Its descriptor is the socket's now; by the end of the dispatch it may be
// closed and its number given to another.
void KernelSockets::Pause(SEvent* rec) { rec->m_pool->Multiplexer().Remove(rec); }

// The socket stays in its set, which leaves a queued record alone.
void KernelSockets::Expired(SEvent*) {}

int KernelSockets::AfterDispatch(SEvent* rec, InputLeft input, bool held, uint16_t& again) {
    // Held input is not the socket's: what the kernel holds is looked at as
    // after a callback that read nothing.
    return rec->m_pool->Multiplexer().AfterDispatch(rec, held ? InputLeft::None : input, again);
}

const char* KernelSockets::KindText(int64_t fd) {
    switch (Platform::GetSocketKind(static_cast<int>(fd))) {
    case Platform::SocketKind::Stream:
        return "TCP";
    case Platform::SocketKind::Datagram:
        return "UDP";
    case Platform::SocketKind::Raw:
        return "RAW";
    case Platform::SocketKind::Error:
        return "ERR";
    default:
        return "Unkown";
    }
}

} // namespace Quorix
} // namespace Darazad
