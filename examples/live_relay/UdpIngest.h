#pragma once

#include "Source.h"

#include <Quorix/CSockDgram.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class Stream;
class StreamRegistry;

// Takes the stream from UDP datagrams (each holding whole TS packets, as
// ffmpeg's udp:// output and most encoders send them) to a local port,
// unicast or a multicast group that it joins ("ADDR:PORT", "[V6]:PORT"),
// publishing "live". UDP has no connection: the stream counts as published
// from the first datagram on, and as left once no valid TS came for
// `timeout`.
class UdpIngest : public Source {
public:
    UdpIngest(StreamRegistry& streams, const std::string& addrPort, std::chrono::milliseconds timeout);

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int handle_input(int fd) override;
    int64_t handle_timeout(long timer) override;

private:
    StreamRegistry& m_streams;
    const std::string m_addrPort;
    const std::chrono::milliseconds m_timeout;
    Darazad::Quorix::CSockDgram m_sock;
    long m_timer = -1;
    std::mutex m_lock;                // reads and the timer may overlap
    std::shared_ptr<Stream> m_stream; // while datagrams come
    std::chrono::steady_clock::time_point m_lastValid;
};

} // namespace LiveRelay
