#pragma once

#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSslAcceptor.h>

#include <Darazad/Ostra/Mutex.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CSslAsyncStream;

// The private record of a CProxyAcceptHandler.
//
// Lock order: `listen_mu`, then `queue_mu`, then the reactor's locks (the
// general registration calls are made under `queue_mu`, so a pause of the
// listener's Read interest and its resumption cannot cross). Neither lock
// is held while the application's handler is called.
//
// The application's handler is called only while `user` is set (under
// `queue_mu`); `user_calls` counts the calls under way, and the acceptor's
// withdrawal waits for them (`calls_done`), so no call reaches an
// application that has let its acceptor go.
struct SProxyAcceptData {
    // The TLS settings and the one server context of every connection; the
    // engine itself is never opened.
    CSslAcceptor engine;
    CSockAcceptor listener; // shares the acceptor's descriptor
    std::mutex listen_mu;   // the listener's descriptor against its withdrawal

    CNetHandler* user = nullptr; // identity checks only; calls go by `user_id`; nullptr once removed
    int64_t user_id = 0;
    int user_timeout = 0;
    bool user_registered = false; // the application's Read registration stands
    bool listen_paused = false;   // Read interest withdrawn while the backlog is full

    // Adaptive: every accept, handshake step and hand-over takes it for a
    // few table operations, and a waiter that spins briefly is spared the
    // sleep and the wake-up of a futex wait.
    Ostra::CMutex queue_mu;
    unsigned int backlog = 128;
    // Options 7 and 8: handshakes in flight from one address (0: no cap),
    // TCP_NODELAY on every accepted connection. Set before Open.
    std::atomic<unsigned int> per_addr_cap{0};
    std::atomic<bool> no_delay{false};
    // A peer's address as IPv6 (IPv4 mapped), the key of the cap.
    using AddrKey = std::array<unsigned char, 16>;
    struct Pending {
        CSslAsyncStream* stream;
        unsigned long long deadline_ms; // end of this handshake's own time limit
        AddrKey addr;
        bool counted; // in `in_flight`
    };
    std::map<AddrKey, unsigned int> in_flight; // entries of `syntable` by address, while the cap is on
    using SynTable = std::map<int, Pending>;
    SynTable syntable;
    std::deque<CSslAsyncStream*> estable;
    std::map<int, CSslAsyncStream*> retired;
    // Handshakes that ended and left `syntable`, their registration being
    // removed outside the lock; the backlog still counts them.
    size_t handing_over = 0;
    int user_calls = 0;
    std::condition_variable_any calls_done;
};

} // namespace Quorix
} // namespace Darazad
