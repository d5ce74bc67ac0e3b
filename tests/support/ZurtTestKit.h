#pragma once

// Shared pieces of the transport socket tests.

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>

#include "support/EchoServer.h"
#include "support/LogCapture.h"

#include <chrono>
#include <string>

namespace QuorixTest {

// A connected pair on loopback: `client` connected by CZurtStream::Connect,
// `server` accepted by the acceptor. Both non-blocking.
struct ZurtPair {
    Darazad::Quorix::CZurtAcceptor acceptor;
    Darazad::Quorix::CZurtStream client;
    Darazad::Quorix::CZurtStream server;
    unsigned short port = 0;

    bool Open() {
        port = OpenLoopbackAcceptor(acceptor);
        if (port == 0 || client.Connect(Darazad::Quorix::CSockAddrIPv4("127.0.0.1", port), nullptr) != 0)
            return false;
        return waitUntil([&] { return acceptor.Accept(server, nullptr) == 0; }) &&
               waitUntil([&] { return client.GetConnectStatus() == 0; });
    }
};

// Sends all of `data` from a non-blocking stream within the deadline.
inline bool ZurtSendAll(Darazad::Quorix::CZurtStream& s, const std::string& data,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    size_t off = 0;
    return waitUntil(
               [&] {
                   while (off < data.size()) {
                       int n = s.Send(data.data() + off, static_cast<unsigned int>(data.size() - off), 0);
                       if (n <= 0)
                           return n < 0;
                       off += static_cast<size_t>(n);
                   }
                   return true;
               },
               limit) &&
           off == data.size();
}

// Receives exactly `n` bytes into `out` within the deadline.
inline bool ZurtRecvExact(Darazad::Quorix::CZurtStream& s, std::string& out, size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    out.clear();
    char buf[65536];
    bool failed = false;
    waitUntil(
        [&] {
            while (out.size() < n) {
                int r = s.Recv(buf, sizeof buf, 0);
                if (r <= 0) {
                    failed = r < 0;
                    return failed;
                }
                out.append(buf, static_cast<size_t>(r));
            }
            return true;
        },
        limit);
    return !failed && out.size() == n;
}

} // namespace QuorixTest
