#pragma once

#include "Metrics.h"
#include "Options.h"
#include "RelayInput.h"
#include "SrtConfig.h"

#include <Quorix/CMediaBuffer.h>

#include <memory>
#include <string>

namespace LiveRelay {

class ClientServer;
class Recorder;
class Source;
class SrtClients;

// The live relay: one source, one media buffer, every client served from
// it. Create it once the thread pool runs; stop() it before the pool is
// destroyed, and delete it after.
class Relay {
public:
    explicit Relay(const Options& options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Opens the listeners and the source and prints where the stream is
    // served. False (reported) when something could not be opened; call
    // stop() then as well.
    bool start();
    void stop();

    // The answer to the "stats" command.
    std::string stats();
    // What /metrics and /stats.json serve.
    RelayFigures figures();

private:
    const Options m_options;
    Darazad::Quorix::CMediaBuffer m_buffer;
    RelayInput m_input;
    SrtConfig m_srt;
    std::unique_ptr<ClientServer> m_clients;
    std::unique_ptr<SrtClients> m_srtClients;
    std::unique_ptr<Source> m_source;
    std::unique_ptr<Recorder> m_recorder;
    bool m_started = false;
};

} // namespace LiveRelay
