#pragma once

#include <Quorix/CSockStream.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace Darazad {
namespace Quorix {
class CMediaStreamSender;
}
} // namespace Darazad

namespace LiveRelay {

// One connection of a client: first, for HTTP, while its request arrives,
// then while the stream goes to it through its media stream sender. The
// object owns the socket; the sender only writes to it.
struct Client {
    Darazad::Quorix::CSockStream stream;
    std::string peer; // address:port
    bool http = false;
    std::string request; // the request head as it arrives
    Darazad::Quorix::CMediaStreamSender* sender = nullptr;
    std::atomic<uint64_t> bytes{0}; // response head and frames sent completely
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

    const char* kind() const { return http ? "http" : "tcp"; }
};

} // namespace LiveRelay
