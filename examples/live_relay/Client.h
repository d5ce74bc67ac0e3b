#pragma once

#include "HttpResponse.h"

#include <Quorix/CSockStream.h>
#include <Quorix/CSslAsyncStream.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Darazad {
namespace Quorix {
class CMediaStreamSender;
}
} // namespace Darazad

namespace LiveRelay {

class Stream;

// One connection of a client: first, for HTTP, while its requests arrive
// and are answered (one after another on a kept connection), then, if it
// asks for a live stream, while the stream goes to it through its media
// stream sender. The
// object owns the socket; the sender only writes to it. An HTTPS client's
// socket is its TLS stream; the I/O below goes to whichever it has.
struct Client {
    Darazad::Quorix::CSockStream stream;
    std::unique_ptr<Darazad::Quorix::CSslAsyncStream> tls; // HTTPS only
    std::string peer; // address:port
    bool http = false;
    std::string request; // the request head as it arrives
    HttpResponse response;         // being written, while not done
    std::shared_ptr<Stream> media; // the stream served, while served
    Darazad::Quorix::CMediaStreamSender* sender = nullptr;
    std::atomic<uint64_t> bytes{0}; // response head and frames sent completely
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // The request deadline runs from here: the connection, or the end of
    // the response before.
    std::chrono::steady_clock::time_point waitingSince = since;

    const char* kind() const { return tls ? "https" : http ? "http" : "tcp"; }

    Darazad::Quorix::CSock& sock() { return tls ? static_cast<Darazad::Quorix::CSock&>(*tls) : stream; }
    int send(const char* buf, unsigned int len) { return tls ? tls->Send(buf, len) : stream.Send(buf, len); }
    int sendAll(const char* buf, unsigned int len, int timeoutUs) {
        return tls ? tls->Send_n(buf, len, timeoutUs) : stream.Send_n(buf, len, timeoutUs);
    }
    int recv(char* buf, unsigned int len) { return tls ? tls->Recv(buf, len) : stream.Recv(buf, len); }
    int writev(const iovec* vec, int count) { return tls ? tls->WriteV(vec, count) : stream.WriteV(vec, count); }
};

} // namespace LiveRelay
