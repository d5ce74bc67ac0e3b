#pragma once

#include "ChunkedDecoder.h"
#include "HttpPull.h"
#include "Source.h"

#include <Quorix/CSockStream.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class Stream;
class StreamRegistry;

// Pulls one stream over HTTP with a GET, from another relay (/NAME.ts) or
// any HTTP source of MPEG-TS, and publishes it: the body (chunked or not)
// goes into the stream's input. When the response is no 200, the
// connection cannot be made, ends, or brings nothing for the publisher
// timeout, the stream's publisher counts as gone and the source calls
// again after a back-off that doubles from half a second up to ten (and
// starts over after a pull that lasted). A read key for the origin is sent
// as ?key=...; it never shows in a log line.
class HttpIngest : public Source {
public:
    HttpIngest(StreamRegistry& streams, const HttpPull& pull, const std::string& originKey,
               std::chrono::milliseconds timeout);
    ~HttpIngest() override;

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int handle_input(int fd) override;
    int handle_output(int fd) override;
    int handle_input_timeout(int fd) override;
    int handle_output_timeout(int fd) override;
    int64_t handle_timeout(long timer) override;

private:
    using Lock = std::lock_guard<std::mutex>;

    void connect(const Lock& held);
    // The response head is complete in m_head: false when it is no 200.
    bool takeHead(const Lock& held, size_t headEnd);
    void feedBody(const uint8_t* bytes, size_t len);
    // The pull ended: the stream's publisher leaves, and a call is planned.
    void end(const Lock& held, const std::string& why);

    StreamRegistry& m_streams;
    const HttpPull m_pull;
    const std::string m_originKey;
    const std::chrono::milliseconds m_timeout;
    const std::string m_where; // http://host:port/path, for the log

    // Callbacks of the socket and the timer may overlap. Lock order:
    // m_lock, then the stream's input, then the reactor's registry.
    std::mutex m_lock;
    std::unique_ptr<Darazad::Quorix::CSockStream> m_sock;
    std::shared_ptr<Stream> m_stream; // published while the body comes
    std::string m_head;               // the response head, while it arrives
    bool m_chunked = false;
    ChunkedDecoder m_chunks;
    ChunkedDecoder::State m_chunkState = ChunkedDecoder::State::Body;
    uint64_t m_bytes = 0;
    std::chrono::steady_clock::time_point m_since;
    std::chrono::milliseconds m_backoff;
    bool m_stopping = false;
};

} // namespace LiveRelay
