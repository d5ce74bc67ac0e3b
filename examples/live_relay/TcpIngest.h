#pragma once

#include "Source.h"

#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockStream.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class RelayInput;

// Takes the stream a publisher pushes over TCP (ffmpeg -f mpegts
// tcp://host:port). One publisher at a time; a second is refused while the
// first is connected. When the publisher goes, the clients stay and get the
// next publisher's stream.
class TcpIngest : public Source {
public:
    TcpIngest(RelayInput& input, const std::string& bind, int port);
    ~TcpIngest() override;

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int handle_input(int fd) override;

private:
    void accept();
    void readPublisher();

    RelayInput& m_input;
    const std::string m_bind;
    const int m_port;
    int m_bound = -1;
    Darazad::Quorix::CSockAcceptor m_acceptor;
    std::mutex m_lock; // the acceptor's and the publisher's callbacks may overlap
    std::unique_ptr<Darazad::Quorix::CSockStream> m_publisher;
    std::string m_peer;
    uint64_t m_bytes = 0; // from the current publisher
};

} // namespace LiveRelay
