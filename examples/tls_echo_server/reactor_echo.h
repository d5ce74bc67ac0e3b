#pragma once

#include <Quorix/CSslAsyncAcceptor.h>

#include <functional>

// Runs the echo service on the reactor: handshakes and echoes on the pool's
// workers, no thread per connection. The pool comes first (the acceptor's
// helper handler joins it), then `open` sets up and opens the acceptor (0
// or -1). `connections` < 0 serves until killed; otherwise it returns once
// that many connections were served and closed. 0, or 1 when the reactor
// or the acceptor could not start.
int runReactorEcho(const std::function<int(Darazad::Quorix::CSslAsyncAcceptor&)>& open, int connections,
                   unsigned int threads);
