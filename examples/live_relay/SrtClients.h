#pragma once

#include "ClosingHandler.h"
#include "SrtConfig.h"

#include <Quorix/CZurtAcceptor.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class AccessKeys;
class LiveCount;
class Stream;
class StreamRegistry;
struct SrtClient;

// Serves SRT clients in live mode (ffplay srt://host:port) from the media
// buffer of the stream their stream id names ("read:NAME",
// "#!::r=NAME,m=request", "NAME", or none for "live"): each gets its own
// media stream sender on its transport stream, so it starts at a key frame
// and goes at its own pace like the TCP clients, the stream reaching it as
// messages of seven TS packets. A client asking for a stream nobody
// publishes, with a stream id that names none, or without a read key that
// is needed ("read:NAME:KEY", "#!::r=NAME,m=request,s=KEY"), is closed at
// once. A
// client whose transport stays full past the send timeout is dropped; one
// whose connection ends, left.
class SrtClients : public ClosingHandler {
public:
    struct Stats {
        size_t clients = 0;
        uint64_t served = 0, dropped = 0, left = 0, bytesOut = 0, framesOut = 0;
    };

    SrtClients(StreamRegistry& streams, const SrtConfig& config, const AccessKeys& keys, const std::string& bind,
               int port, unsigned sendTimeoutMs);
    ~SrtClients() override;

    // Opens the listener; false (reported) when it cannot be opened.
    bool start();
    // Closes the listener and every client; returns when no callback and no
    // sender is left.
    void stop();

    Stats stats();
    // Clients being served per stream.
    void countByStream(std::map<std::string, size_t>& counts);
    // The stream was closed: its clients are let go.
    void closeStream(const std::shared_ptr<Stream>& stream);
    int port() const { return m_bound; }

    int handle_input(int fd) override;
    int handle_message(long sender, unsigned int type, long attach) override;

private:
    void startStream(std::unique_ptr<SrtClient> client);
    void dropClient(long senderId, const char* why = nullptr);

    StreamRegistry& m_streams;
    const SrtConfig m_config;
    const AccessKeys& m_keys;
    const std::string m_bind;
    const int m_port;
    const unsigned m_sendTimeoutMs;
    int m_bound = -1;
    Darazad::Quorix::CZurtAcceptor m_acceptor;

    std::mutex m_lock; // guards the table
    std::map<long, std::unique_ptr<SrtClient>> m_clients; // by sender identifier

    std::atomic<uint64_t> m_served{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_left{0};
    std::atomic<uint64_t> m_bytesOut{0};
    std::atomic<uint64_t> m_framesOut{0};
    std::shared_ptr<LiveCount> m_senders;
};

} // namespace LiveRelay
