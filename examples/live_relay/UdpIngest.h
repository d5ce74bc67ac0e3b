#pragma once

#include "Source.h"

#include <Quorix/CSockDgram.h>

#include <string>

namespace LiveRelay {

class RelayInput;

// Takes the stream from UDP datagrams (each holding whole TS packets, as
// ffmpeg's udp:// output and most encoders send them) to a local port,
// unicast or a multicast group that it joins.
class UdpIngest : public Source {
public:
    UdpIngest(RelayInput& input, const std::string& addrPort);

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int handle_input(int fd) override;

private:
    RelayInput& m_input;
    const std::string m_addrPort;
    Darazad::Quorix::CSockDgram m_sock;
};

} // namespace LiveRelay
