#pragma once

#include "Core/SockBackend.h"

namespace Darazad {
namespace Quorix {

// The backend of operating-system sockets: each record is watched by the
// epoll set of its own pool (CMultiplexer). The socket layer derives the
// asynchronous TLS backend from it.
class KernelSockets : public SockBackend {
public:
    static KernelSockets& Get();

    int Watch(SEvent* rec) override;
    int Change(SEvent* rec) override;
    void Forget(SEvent* rec) override;
    void Pause(SEvent* rec) override;
    void Expired(SEvent* rec) override;
    int AfterDispatch(SEvent* rec, InputLeft input, bool held, uint16_t& again) override;
    const char* KindText(int64_t fd) override;
};

} // namespace Quorix
} // namespace Darazad
