#pragma once

#include "PublisherPolicy.h"
#include "Source.h"

#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockStream.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class Stream;
class StreamRegistry;

// Takes the stream a publisher pushes over TCP (ffmpeg -f mpegts
// tcp://host:port), publishing "live". One publisher at a time: PublisherPolicy decides
// whether a second one is refused or takes over, and drops a publisher that
// has stopped sending a stream. When the publisher goes, the clients stay
// and get the next publisher's stream.
class TcpIngest : public Source {
public:
    TcpIngest(StreamRegistry& streams, const std::string& bind, int port, const PublisherPolicy& policy);
    ~TcpIngest() override;

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int handle_input(int fd) override;
    int handle_input_timeout(int fd) override;

private:
    void accept();
    // The reactor's next timeout for the publisher (us), as the policy says.
    int readPublisher(int fd);
    // Takes the publisher out; the caller holds m_lock.
    void dropPublisher(const std::lock_guard<std::mutex>& held, const char* why);

    StreamRegistry& m_streams;
    const std::string m_bind;
    const int m_port;
    int m_bound = -1;
    Darazad::Quorix::CSockAcceptor m_acceptor;
    // The acceptor's and the publisher's callbacks may overlap. Lock order:
    // m_lock, then the relay input's (bytes are fed under it), then the
    // reactor's registry.
    std::mutex m_lock;
    std::unique_ptr<Darazad::Quorix::CSockStream> m_publisher;
    std::shared_ptr<Stream> m_stream; // while a publisher is connected
    std::string m_peer;
    uint64_t m_bytes = 0; // from the current publisher
    const PublisherPolicy m_policy;
    bool m_sentValid = false; // the current publisher has sent valid TS
    PublisherPolicy::Clock::time_point m_lastValid; // or when it connected
};

} // namespace LiveRelay
