#pragma once

#include <cstddef>
#include <string>

namespace QuorixTest {

// Plain blocking loopback sockets for the far side of a test.
// A TCP client connected to 127.0.0.1:port, or -1. A positive `rcvbuf` fixes
// its receive buffer before the connection, so that it cannot grow (set
// later, a reader resuming after a stall may wait on the peer's zero-window
// probes).
int ConnectLoopback(unsigned short port, int rcvbuf = 0);
// The same from local address `source` (e.g. "127.0.0.7", any port; null:
// the system's choice), so that a test can stand for many client hosts.
int ConnectLoopbackFrom(unsigned short port, const char* source, int rcvbuf = 0);
// A listening TCP socket on 127.0.0.1 (port 0: any), or -1; its port in `port`.
int ListenLoopback(unsigned short& port, int backlog = 128);
bool WriteAll(int fd, const void* data, size_t len);
// Reads exactly `len` bytes; false on close, error or when `timeout_ms` passes.
bool ReadExact(int fd, void* data, size_t len, int timeout_ms = 20000);
// True when the peer closed (read returns 0) within `timeout_ms`.
bool WaitPeerClose(int fd, int timeout_ms = 20000);
// Raises the soft descriptor limit to at least `n` (up to the hard limit);
// returns the new soft limit.
long RaiseFdLimit(long n);
std::string RandomBytes(size_t n, unsigned int seed);

} // namespace QuorixTest
