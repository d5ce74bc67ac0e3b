/*
 * Builds the relay from its options and runs it: one source feeds m_input, which works on the
 * shared m_buffer, and the client servers and the optional recorder take the stream from that
 * buffer. start brings up the consumers before the source, and stop takes the source down first.
 * stats and figures gather the counters of these parts, one as a line of text and the other as a
 * struct for the web pages.
 */
#include "Relay.h"

#include "ClientServer.h"
#include "FileIngest.h"
#include "GeneratorSource.h"
#include "Recorder.h"
#include "Say.h"
#include "SrtClients.h"
#include "SrtIngest.h"
#include "TcpIngest.h"
#include "UdpIngest.h"

#include <Quorix/CNetThread.h>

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
    // The level is global to the process, so the previous one is put back after the clearing.
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR);
    m_buffer.Clear();
    Darazad::Ostra::setLogLevel(level);
}

bool Relay::start() {
    // Set before anything can fail, so that stop() also cleans up after a start that returned
    // false halfway. The parts not yet made are null there and are skipped.
    m_started = true;
    m_buffer.EnableAutoSend(kAutoSendMs);
    std::string error;
    // Comes before both users of m_srt, the SRT clients and the SRT ingest, which receive it
    // below.
    if (!m_srt.load(m_options, error)) {
        say("%s", error.c_str());
        return false;
    }
    // Made before any page can be asked for: figures() reads both servers.
    if (m_options.srtPort >= 0)
        m_srtClients = std::make_unique<SrtClients>(m_buffer, m_srt, m_options.bind, m_options.srtPort,
                                                    m_options.sendTimeoutMs);
    m_clients = std::make_unique<ClientServer>(m_buffer, m_options);
    // Answers page requests by calling figures() on each one, so the numbers are current.
    // Returning false tells the server that the path is not one of these pages.
    m_clients->setPages([this](const std::string& path, std::string& type, std::string& body) {
        if (path == "/metrics") {
            type = kMetricsContentType;
            body = metricsText(figures());
        } else if (path == "/stats.json") {
            type = kJsonContentType;
            body = metricsJson(figures());
        } else {
            return false;
        }
        return true;
    });
    if (!m_clients->start())
        return false;
    // Joins the buffer before the source starts, so the recorder sees the stream from its first
    // packet.
    if (!m_options.record.empty()) {
        m_recorder = std::make_unique<Recorder>(m_buffer, m_options.record);
        if (!m_recorder->start())
            return false;
    }
    if (m_srtClients && !m_srtClients->start())
        return false;
    // parseOptions lets at most one input through, so the order of these tests decides nothing;
    // with none given, the built-in generator is used.
    if (!m_options.ingestSrt.empty())
        m_source = std::make_unique<SrtIngest>(m_input, m_srt, m_options.bind, m_options.ingestSrt);
    else if (m_options.ingestTcpPort >= 0)
        m_source = std::make_unique<TcpIngest>(
            m_input, m_options.bind, m_options.ingestTcpPort,
            PublisherPolicy{std::chrono::milliseconds(m_options.publisherTimeoutMs), m_options.publisherLastWins});
    else if (!m_options.ingestUdp.empty())
        m_source = std::make_unique<UdpIngest>(m_input, m_options.ingestUdp);
    else if (!m_options.ingestFile.empty())
        m_source = std::make_unique<FileIngest>(m_input, m_options);
    else
        m_source = std::make_unique<GeneratorSource>(m_input, m_options.bitrate);
    // Last of all parts to start, when everything that consumes frames is in place.
    if (!m_source->start())
        return false;

    const std::string host = m_options.bind == "0.0.0.0" ? "127.0.0.1" : m_options.bind;
    say("source: %s", m_source->describe().c_str());
    // Asks the server for the port rather than the options, where 0 only means that the system
    // picks one. A negative port means the listener is off.
    if (m_clients->httpPort() >= 0)
        say("serving http://%s:%d/live.ts", host.c_str(), m_clients->httpPort());
    if (m_clients->tlsPort() >= 0)
        say("serving https://%s:%d/live.ts", host.c_str(), m_clients->tlsPort());
    if (m_clients->tcpPort() >= 0)
        say("serving raw TCP on %s:%d", host.c_str(), m_clients->tcpPort());
    if (m_srtClients)
        say("serving srt://%s:%d (live mode)", host.c_str(), m_srtClients->port());
    if (m_clients->httpPort() >= 0)
        say("metrics at http://%s:%d/metrics and /stats.json", host.c_str(), m_clients->httpPort());
    return true;
}

void Relay::stop() {
    // Makes a second call, or one without a start, do nothing.
    if (!m_started)
        return;
    m_started = false;
    // Sources first: no frame goes to a client being taken out.
    if (m_source)
        m_source->stop();
    // With the source stopped no new packets arrive, so the recorder only has its queue left to
    // write. Its summary is read after stop(), when the written and lost counts are final.
    if (m_recorder) {
        m_recorder->stop();
        say("%s", m_recorder->describe().c_str());
    }
    if (m_clients)
        m_clients->stop();
    if (m_srtClients)
        m_srtClients->stop();
    m_buffer.DisableAutoSend();
}

std::string Relay::stats() {
    // A server that was not made contributes a default Stats, so this also works before start()
    // and without SRT.
    const ClientServer::Stats c = m_clients ? m_clients->stats() : ClientServer::Stats();
    const SrtClients::Stats srt = m_srtClients ? m_srtClients->stats() : SrtClients::Stats();
    char text[512];
    // The client total leaves out connections still sending a request: 2 HTTP, 1 TCP, 1 SRT and 3
    // pending print as "clients 4". The casts match %llu, since uint64_t is a different type on
    // some platforms.
    std::snprintf(text, sizeof text,
                  "clients %zu (http %zu, tcp %zu, srt %zu, %zu sending a request), served %llu, bytes out %llu, "
                  "drops %llu, left %llu, requests shed %llu, timed out %llu; buffer: frames %d, bytes %llu",
                  c.http + c.tcp + srt.clients, c.http, c.tcp, srt.clients, c.pending,
                  static_cast<unsigned long long>(c.served + srt.served),
                  static_cast<unsigned long long>(c.bytesOut + srt.bytesOut),
                  static_cast<unsigned long long>(c.dropped + srt.dropped),
                  static_cast<unsigned long long>(c.left + srt.left), static_cast<unsigned long long>(c.shed),
                  static_cast<unsigned long long>(c.timedOut), m_buffer.GetBufferNum(),
                  static_cast<unsigned long long>(m_buffer.GetBufferSize()));
    // Appended outside the fixed buffer, so the length of the input's description is not limited
    // by it.
    return std::string(text) + "; input: " + m_input.describe();
}

// Reads each part in turn, not under one common lock, so counters from different parts may be
// slightly apart in time. Served, bytes, frames, drops and departures are sums over ClientServer
// and SRT, while the client counts stay separate.
RelayFigures Relay::figures() {
    const ClientServer::Stats c = m_clients ? m_clients->stats() : ClientServer::Stats();
    const SrtClients::Stats srt = m_srtClients ? m_srtClients->stats() : SrtClients::Stats();
    const RelayInput::Figures in = m_input.figures();
    Darazad::Quorix::SReactorStats r;
    Darazad::Quorix::CNetThread::GetReactorStats(r);
    RelayFigures f;
    f.clientsHttp = c.http;
    f.clientsTcp = c.tcp;
    f.clientsSrt = srt.clients;
    f.pendingHttp = c.pending;
    f.served = c.served + srt.served;
    f.bytesOut = c.bytesOut + srt.bytesOut;
    f.framesOut = c.framesOut + srt.framesOut;
    f.dropped = c.dropped + srt.dropped;
    f.left = c.left + srt.left;
    f.inputBytes = in.bytes;
    f.inputFrames = in.framer.frames;
    f.inputKeyFrames = in.framer.keyFrames;
    f.inputPacketsDropped = in.framer.dropped;
    f.continuityErrors = in.framer.ccErrors;
    f.syncLosses = in.framer.syncLosses;
    f.bufferFrames = static_cast<uint64_t>(m_buffer.GetBufferNum());
    f.bufferBytes = m_buffer.GetBufferSize();
    f.reactorPools = r.pools;
    f.reactorWorkers = r.workers;
    f.reactorHandlers = r.handlers;
    f.reactorSockets = r.sockets;
    f.reactorQueued = r.queued;
    f.reactorTimers = r.timers;
    return f;
}

} // namespace LiveRelay
