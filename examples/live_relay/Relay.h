#pragma once

#include "Metrics.h"
#include "Options.h"
#include "SrtConfig.h"
#include "StreamRegistry.h"

#include <chrono>
#include <memory>
#include <string>

namespace LiveRelay {

class ClientServer;
class Recorder;
class Source;
class SrtClients;

// The live relay: its streams (one media buffer each), the source of the
// unnamed stream "live", the SRT ingest of named streams, and every client
// served from its stream's buffer. Create it once the thread pool runs;
// stop() it before the pool is destroyed, and delete it after.
class Relay {
public:
    explicit Relay(const Options& options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Opens the listeners and the source and prints where the streams are
    // served. False (reported) when something could not be opened; call
    // stop() then as well.
    bool start();
    void stop();

    // The answer to the "stats" command.
    std::string stats();
    // What /metrics and /stats.json serve.
    RelayFigures figures();

private:
    void printUrls();

    const Options m_options;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    SrtConfig m_srt;
    StreamRegistry m_streams;
    std::unique_ptr<ClientServer> m_clients;
    std::unique_ptr<SrtClients> m_srtClients;
    std::unique_ptr<Source> m_source;
    std::unique_ptr<Recorder> m_recorder;
    bool m_running = false;
};

} // namespace LiveRelay
