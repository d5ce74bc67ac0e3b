#pragma once

#include "Source.h"
#include "SrtConfig.h"

#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class RelayInput;

// Takes the stream an encoder pushes over SRT in live mode, each message a
// few TS packets. As a listener (target "PORT", on the bind address) one
// publisher at a time, a second refused while the first is connected; as a
// caller (target "ADDR:PORT") it connects to the encoder's listener and
// calls again every two seconds while it cannot or after the stream ended.
// When a publisher goes, the clients stay and get the next one's stream.
class SrtIngest : public Source {
public:
    SrtIngest(RelayInput& input, const SrtConfig& config, const std::string& bind, const std::string& target);
    ~SrtIngest() override;

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int handle_input(int fd) override;
    int handle_output(int fd) override;
    int handle_exception(int fd) override;
    int64_t handle_timeout(long timer) override;

private:
    bool caller() const { return !m_host.empty(); }
    void accept();
    void call();
    void readPublisher();
    // The publisher's connection ended or failed (caller: call again).
    void endPublisher(const char* why);

    RelayInput& m_input;
    const SrtConfig m_config;
    const std::string m_bind;
    std::string m_host; // caller: whom to call
    int m_port = 0;
    int m_bound = -1;
    Darazad::Quorix::CZurtAcceptor m_acceptor;
    std::mutex m_lock; // the acceptor's, the publisher's and the timer's callbacks may overlap
    std::unique_ptr<Darazad::Quorix::CZurtStream> m_publisher;
    bool m_connected = false;
    bool m_stopping = false;
    std::string m_peer;
    uint64_t m_bytes = 0; // from the current publisher
};

} // namespace LiveRelay
