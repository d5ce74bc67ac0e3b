#include "Relay.h"

#include "ClientServer.h"
#include "GeneratorSource.h"
#include "Say.h"
#include "TcpIngest.h"
#include "UdpIngest.h"

#include <Darazad/Ostra/Log.h>

#include <cstdio>

namespace LiveRelay {

namespace {

// Retries clients whose sockets were full between frames.
constexpr uint64_t kAutoSendMs = 100;

} // namespace

Relay::Relay(const Options& options) : m_options(options), m_input(m_buffer) {}

Relay::~Relay() {
    // The buffer reports every frame it still holds when it goes; at the
    // end of the program that is expected and not worth a warning.
    const int level = Darazad::Ostra::getLogLevel();
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR);
    m_buffer.Clear();
    Darazad::Ostra::setLogLevel(level);
}

bool Relay::start() {
    m_started = true;
    m_buffer.EnableAutoSend(kAutoSendMs);
    m_clients = std::make_unique<ClientServer>(m_buffer, m_options);
    if (!m_clients->start())
        return false;
    if (m_options.ingestTcpPort >= 0)
        m_source = std::make_unique<TcpIngest>(
            m_input, m_options.bind, m_options.ingestTcpPort,
            PublisherPolicy{std::chrono::milliseconds(m_options.publisherTimeoutMs), m_options.publisherLastWins});
    else if (!m_options.ingestUdp.empty())
        m_source = std::make_unique<UdpIngest>(m_input, m_options.ingestUdp);
    else
        m_source = std::make_unique<GeneratorSource>(m_input, m_options.bitrate);
    if (!m_source->start())
        return false;

    const std::string host = m_options.bind == "0.0.0.0" ? "127.0.0.1" : m_options.bind;
    say("source: %s", m_source->describe().c_str());
    if (m_clients->httpPort() >= 0)
        say("serving http://%s:%d/live.ts", host.c_str(), m_clients->httpPort());
    if (m_clients->tcpPort() >= 0)
        say("serving raw TCP on %s:%d", host.c_str(), m_clients->tcpPort());
    return true;
}

void Relay::stop() {
    if (!m_started)
        return;
    m_started = false;
    // Sources first: no frame goes to a client being taken out.
    if (m_source)
        m_source->stop();
    if (m_clients)
        m_clients->stop();
    m_buffer.DisableAutoSend();
}

std::string Relay::stats() {
    const ClientServer::Stats c = m_clients ? m_clients->stats() : ClientServer::Stats();
    char text[512];
    std::snprintf(text, sizeof text,
                  "clients %zu (http %zu, tcp %zu, %zu sending a request), served %llu, bytes out %llu, "
                  "drops %llu, left %llu, requests shed %llu, timed out %llu; buffer: frames %d, bytes %llu",
                  c.http + c.tcp, c.http, c.tcp, c.pending, static_cast<unsigned long long>(c.served),
                  static_cast<unsigned long long>(c.bytesOut), static_cast<unsigned long long>(c.dropped),
                  static_cast<unsigned long long>(c.left), static_cast<unsigned long long>(c.shed),
                  static_cast<unsigned long long>(c.timedOut), m_buffer.GetBufferNum(),
                  static_cast<unsigned long long>(m_buffer.GetBufferSize()));
    return std::string(text) + "; input: " + m_input.describe();
}

} // namespace LiveRelay
