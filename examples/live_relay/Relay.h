#pragma once

#include "AccessKeys.h"
#include "Metrics.h"
#include "Options.h"
#include "SrtConfig.h"
#include "StreamRegistry.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace LiveRelay {

class ClientServer;
class Recorder;
class Source;
class SrtClients;

// The live relay: its streams (one media buffer and HLS segmenter each), the
// source of the unnamed stream "live", the SRT ingest of named streams, the
// streams pulled over HTTP, and every client served from its stream. Create it once the thread pool runs;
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

    // Rereads the key files (SIGHUP); a file that cannot be read leaves the
    // keys as they were, reported.
    void reloadKeys();
    // The answer to the "stats" command.
    std::string stats();
    // What /metrics and /stats.json serve.
    RelayFigures figures();

private:
    void printUrls();
    bool startSources();

    const Options m_options;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    SrtConfig m_srt;
    AccessKeys m_keys;
    StreamRegistry m_streams;
    std::unique_ptr<ClientServer> m_clients;
    std::unique_ptr<SrtClients> m_srtClients;
    std::vector<std::unique_ptr<Source>> m_sources;
    std::unique_ptr<Recorder> m_recorder;
    bool m_running = false;
};

} // namespace LiveRelay
