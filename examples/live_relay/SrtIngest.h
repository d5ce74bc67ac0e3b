#pragma once

#include "PublisherPolicy.h"
#include "Source.h"
#include "SrtConfig.h"

#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class AccessKeys;
class Stream;
class StreamRegistry;

// Takes the streams encoders push over SRT in live mode, each message a few
// TS packets. As a listener (target "PORT", on the bind address) any number
// of publishers, each publishing the stream its stream id names
// ("publish:NAME", "#!::r=NAME,m=publish", "NAME"; none: "live"); a stream
// id that names no stream, asks to read, or lacks a publish key that is
// needed, is refused. Two publishers of
// one stream: the policy decides whether the newcomer is refused or takes
// over. As a caller (target "ADDR:PORT") it connects to the encoder's
// listener, or another relay's client port with a stream id such as
// "read:NAME", publishing the stream the id names ("live" without one), and
// calls again every two seconds while it cannot or after the stream ended. When a publisher goes, the viewers stay
// and get the next one's stream.
class SrtIngest : public Source {
public:
    // `callId`: the stream id a caller gives (key included).
    SrtIngest(StreamRegistry& streams, const SrtConfig& config, const AccessKeys& keys, const std::string& bind,
              const std::string& target, const std::string& callId, const PublisherPolicy& policy);
    ~SrtIngest() override;

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int handle_input(int fd) override;
    int handle_output(int fd) override;
    int handle_exception(int fd) override;
    int64_t handle_timeout(long timer) override;

private:
    struct Publisher {
        std::unique_ptr<Darazad::Quorix::CZurtStream> transport;
        std::string peer;
        std::string name;
        std::shared_ptr<Stream> stream; // while connected
        uint64_t bytes = 0;
        bool sentValid = false;
        PublisherPolicy::Clock::time_point lastValid = PublisherPolicy::Clock::now();
    };
    using Lock = std::lock_guard<std::mutex>;

    bool caller() const { return !m_host.empty(); }
    void accept();
    void call(const Lock& held);
    // The caller's connection is up: it publishes now.
    void connected(const Lock& held, Publisher& p);
    void readPublisher(int fd);
    // The publisher's connection ended, failed, or lost its stream to
    // another (caller: call again).
    void endPublisher(const Lock& held, int fd, const char* why);

    StreamRegistry& m_streams;
    const SrtConfig m_config;
    const AccessKeys& m_keys;
    const std::string m_callId;
    std::string m_callName; // the stream a caller publishes
    const std::string m_bind;
    const PublisherPolicy m_policy;
    std::string m_host; // caller: whom to call
    int m_port = 0;
    int m_bound = -1;
    Darazad::Quorix::CZurtAcceptor m_acceptor;
    // The acceptor's, the publishers' and the timer's callbacks may overlap.
    // Lock order: m_lock, then a stream's input, then the reactor's registry.
    std::mutex m_lock;
    std::map<int, std::unique_ptr<Publisher>> m_publishers; // by descriptor
    std::map<std::string, int> m_byName;                    // the descriptor publishing a stream
    bool m_stopping = false;
};

} // namespace LiveRelay
