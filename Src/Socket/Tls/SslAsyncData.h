#pragma once

#include <Quorix/CSockStream.h>
#include <Quorix/CSslStream.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CProxyHandler;
class CSslAsyncStream;

// Modes of a CSslAsyncStream: registrations go to the helper handler while
// the handshake runs, straight through afterwards.
enum SslAsyncMode : int { SSL_ASYNC_HANDSHAKE = 1, SSL_ASYNC_USER = 2 };

// The private record of a CSslAsyncStream. The TLS engine is a CSslStream
// that holds the stream's descriptor as a view: it carries the session, the
// settings and the data operations, so both classes share one code path.
struct SSslAsyncStreamData {
    CSslStream engine;
    CProxyHandler* proxy = nullptr;
    CSockStream* m_stream = nullptr; // the TCP connect; owns the descriptor until the handshake ends
    std::atomic<int> mode{SSL_ASYNC_HANDSHAKE};
    std::atomic<int> connect_status{-3};
    bool want_write = false;    // the last handshake step waits for writability
    bool held_reported = false; // the reactor was told the session holds input
    // The acceptor's helper left its registration parked, for the first
    // registration of the application to take over (CNetSock::ParkSock).
    bool parked = false;
};

// The private record of a CProxyHandler.
//
// Lock order: `mu` first, then the reactor's locks (taken by the general
// registration calls made under it). `mu` is never held while the
// application's handler is called, so the application may delete the stream
// from inside a callback, and a destructor on another thread waits only for
// the proxy's short table work, never for a reactor thread.
struct SProxyHandlerData {
    std::mutex mu;
    CNetHandler* user = nullptr; // identity checks only; calls go by `user_id`
    int64_t user_id = 0;
    int user_timeout = 0;
    CSslAsyncStream* m_sslstream = nullptr; // null once the stream is being destroyed
};

} // namespace Quorix
} // namespace Darazad
