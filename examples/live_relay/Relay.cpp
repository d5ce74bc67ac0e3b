/*
 * Builds the relay from one set of options and runs it. start() makes the client servers, the
 * recorder and the sources, ties them to the stream registry through its open and close callbacks,
 * and starts the sources last, so that what receives is up before anything is delivered. stop()
 * takes the parts down beginning with the sources. figures() gathers the counters of the servers,
 * the reactor and the streams into one struct, from which the stats line, the metrics page and the
 * JSON page are made.
 */
#include "Relay.h"

#include "ClientServer.h"
#include "FileIngest.h"
#include "GeneratorSource.h"
#include "HttpIngest.h"
#include "Listen.h"
#include "PeerText.h"
#include "Recorder.h"
#include "Say.h"
#include "SrtClients.h"
#include "SrtIngest.h"
#include "StreamName.h"
#include "TcpIngest.h"
#include "UdpIngest.h"

#include <Quorix/CNetThread.h>

#include <array>
#include <fstream>
#include <map>

namespace LiveRelay {

namespace {

StreamSettings streamSettings(const Options& o) {
    StreamSettings s;
    s.gopCacheBytes = o.gopCacheBytes;
    s.hlsSegmentMs = o.hlsSegmentMs;
    s.hlsSegments = o.hlsSegments;
    return s;
}

// The first line of the file of the key given to an origin.
bool readOriginKey(const std::string& path, std::string& key) {
    // Cleared first, so an empty path gives an empty key and true: having no key file is no
    // failure.
    key.clear();
    if (path.empty())
        return true;
    std::ifstream in(path);
    // getline() also fails on a file without a single character, so an empty file is reported as
    // unreadable. A file with a blank first line gets past here with an empty key and is left to
    // validAccessKey().
    if (!in || !std::getline(in, key)) {
        sayError("cannot read the origin key from %s", path.c_str());
        return false;
    }
    // getline() takes off the '\n' only, so a file with CRLF line ends gives "abc\r", cut to "abc"
    // here. The test for empty comes first because back() needs at least one character.
    if (!key.empty() && key.back() == '\r')
        key.pop_back();
    // The message names the file and the rule but not the text that was read, which keeps a
    // mistyped key out of the output.
    if (!validAccessKey(key)) {
        sayError("the first line of %s is no access key (1 to 256 of A-Z a-z 0-9 - . _ ~ + / =)", path.c_str());
        return false;
    }
    return true;
}

} // namespace

// Opens nothing: the servers, the recorder and the sources stay null or empty until start(), which
// is why stats() and stop() test for them.
Relay::Relay(const Options& options)
    : m_options(options), m_keys(options.publishKeyFile, options.readKeyFile),
      m_streams(options.maxStreams, std::chrono::milliseconds(options.publisherGraceMs), streamSettings(options)) {}

// Defined here and not in the header because the unique_ptr members need the complete types to
// delete them, and the header only declares those.
Relay::~Relay() = default;

// Starts the parts in order of dependence and returns at the first failure, leaving what is
// already open to stop().
bool Relay::start() {
    // Set before anything can fail, so that stop() after a failed start() does its work instead of
    // returning at once.
    m_running = true;
    std::string error;
    // The second load is not tried when the first fails, so error holds the reason of the one that
    // did.
    if (!m_srt.load(m_options, error) || !m_keys.load(error)) {
        sayError("%s", error.c_str());
        return false;
    }
    // Made before any page can be asked for: figures() reads both servers.
    if (m_options.srtPort >= 0)
        m_srtClients = std::make_unique<SrtClients>(m_streams, m_srt, m_keys, m_options.bind, m_options.srtPort,
                                                    m_options.sendTimeoutMs);
    // Made whatever the options say, unlike the SRT server and the recorder; the callbacks below
    // therefore use m_clients without a test.
    m_clients = std::make_unique<ClientServer>(m_streams, m_keys, m_options);
    if (!m_options.record.empty())
        m_recorder = std::make_unique<Recorder>(m_options.record);
    // Listeners first, the timer after: the registry calls them from then on.
    m_streams.onOpen([this](const std::shared_ptr<Stream>& s) {
        // Only the default stream is recorded. When it is closed and later made anew, this runs
        // again with the new object and the recording moves on to it.
        if (m_recorder && s->name() == kDefaultStream)
            m_recorder->attach(s);
    });
    // Clients hold their stream, so each server is told to let go of those on the closed one. The
    // recorder is told of every stream and passes over one it is not recording.
    m_streams.onClose([this](const std::shared_ptr<Stream>& s) {
        m_clients->closeStream(s);
        if (m_srtClients)
            m_srtClients->closeStream(s);
        if (m_recorder)
            m_recorder->detach(s);
    });
    // Each request takes fresh figures; false means the path is neither of these two pages.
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
    // The sources come last, after the registry, the servers and the recorder, so the first frames
    // find their receivers ready.
    if (!m_streams.start() || !m_clients->start())
        return false;
    if (m_recorder && !m_recorder->start())
        return false;
    if (m_srtClients && !m_srtClients->start())
        return false;
    if (!startSources())
        return false;
    printUrls();
    return true;
}

// The source of "live" (or the SRT ingest), and the streams pulled over HTTP.
bool Relay::startSources() {
    // Read before any source is made, so a bad key file ends the start with m_sources still empty.
    std::string originKey;
    if (!readOriginKey(m_options.originKeyFile, originKey))
        return false;
    const PublisherPolicy policy{std::chrono::milliseconds(m_options.publisherTimeoutMs), m_options.publisherLastWins};
    // The first option set in this chain wins and gives one source. The generator steps in only
    // when no other ingest is given, HTTP pulls included. The pulls below are added to whatever
    // was chosen: a TCP port with two pulls makes three sources, two pulls alone make two, no
    // ingest option at all makes just the generator.
    if (!m_options.ingestSrt.empty())
        m_sources.push_back(std::make_unique<SrtIngest>(m_streams, m_srt, m_keys, m_options.bind, m_options.ingestSrt,
                                                        streamIdWithKey(m_options.ingestSrtStreamId, originKey),
                                                        policy));
    else if (m_options.ingestTcpPort >= 0)
        m_sources.push_back(std::make_unique<TcpIngest>(m_streams, m_options.bind, m_options.ingestTcpPort, policy));
    else if (!m_options.ingestUdp.empty())
        m_sources.push_back(std::make_unique<UdpIngest>(m_streams, m_options.ingestUdp,
                                                        std::chrono::milliseconds(m_options.publisherTimeoutMs)));
    else if (!m_options.ingestFile.empty())
        m_sources.push_back(std::make_unique<FileIngest>(m_streams, m_options));
    else if (m_options.ingestHttp.empty())
        m_sources.push_back(std::make_unique<GeneratorSource>(m_streams, m_options.bitrate));
    for (const std::string& given : m_options.ingestHttp) {
        HttpPull pull;
        parseHttpIngest(given, pull); // checked with the options
        m_sources.push_back(std::make_unique<HttpIngest>(m_streams, pull, originKey,
                                                         std::chrono::milliseconds(m_options.publisherTimeoutMs)));
    }
    // All are made before the first is started. When one fails, the later ones are never started,
    // yet stop() still calls stop() on each, so a source's stop() must cope without its start().
    for (auto& source : m_sources)
        if (!source->start())
            return false;
    return true;
}

// The servers were given this same key object, and the SRT server asks it at each admission. New
// keys thus count for SRT clients that join from now on; those already being served are not
// checked again here.
void Relay::reloadKeys() {
    std::string error;
    if (m_keys.load(error))
        say("key files read again");
    else
        sayError("%s; the keys stay as they were", error.c_str());
}

// Where each listener serves; for the any-address, the IPv4 and the IPv6
// loopback.
void Relay::printUrls() {
    const std::string host = localHost(m_options.bind);
    const bool both = m_options.bind == "::";
    auto url = [&](const char* scheme, int port, const char* path) {
        std::string u = std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
        if (both)
            u += " and " + std::string(scheme) + "://[::1]:" + std::to_string(port) + path;
        return u;
    };
    for (auto& source : m_sources)
        say("source: %s", source->describe().c_str());
    // A port below 0 means that listener is not open. Ports are asked of the servers, not of the
    // options, so this must run after they have started.
    if (m_clients->httpPort() >= 0) {
        say("serving %s (a stream NAME at /NAME.ts)", url("http", m_clients->httpPort(), "/live.ts").c_str());
        if (m_options.hlsSegments > 0)
            say("serving HLS at %s, its player at /live/, the streams listed at /",
                url("http", m_clients->httpPort(), "/live/index.m3u8").c_str());
    }
    if (m_clients->tlsPort() >= 0)
        say("serving %s", url("https", m_clients->tlsPort(), "/live.ts").c_str());
    if (m_clients->tcpPort() >= 0)
        say("serving raw TCP on %s:%d (the stream live)", host.c_str(), m_clients->tcpPort());
    if (m_srtClients)
        say("serving %s (live mode; streamid=read:NAME for a stream NAME)",
            url("srt", m_srtClients->port(), "").c_str());
    if (m_clients->httpPort() >= 0)
        say("metrics at http://%s:%d/metrics and /stats.json", host.c_str(), m_clients->httpPort());
}

// A second call, or one without start(), returns at once. The flag has no lock, so start() and
// stop() belong on one thread.
void Relay::stop() {
    if (!m_running)
        return;
    m_running = false;
    // Sources first: no frame goes to a client being taken out; then the
    // stream table, whose timer closes no stream any more.
    for (auto& source : m_sources)
        source->stop();
    m_streams.stop();
    // Stopped once the sources deliver nothing more, so the queue can be written out to its end;
    // describe() comes after that to report the final totals.
    if (m_recorder) {
        m_recorder->stop();
        say("%s", m_recorder->describe().c_str());
    }
    // Still null when start() failed on the SRT settings or the keys.
    if (m_clients)
        m_clients->stop();
    if (m_srtClients)
        m_srtClients->stop();
}

std::string Relay::stats() { return statsLine(figures()); }

// Each part is read under its own lock or from atomics, one after the other, so the numbers can be
// a moment apart and need not add up exactly while clients come and go. A server that does not
// exist counts as zeros.
RelayFigures Relay::figures() {
    const ClientServer::Stats c = m_clients ? m_clients->stats() : ClientServer::Stats();
    const SrtClients::Stats srt = m_srtClients ? m_srtClients->stats() : SrtClients::Stats();
    // Clients per stream name, in the order HTTP, HTTPS, raw TCP.
    std::map<std::string, std::array<size_t, 3>> byStream;
    std::map<std::string, size_t> srtByStream;
    if (m_clients)
        m_clients->countByStream(byStream);
    if (m_srtClients)
        m_srtClients->countByStream(srtByStream);
    Darazad::Quorix::SReactorStats r;
    Darazad::Quorix::CNetThread::GetReactorStats(r);
    RelayFigures f;
    // Counted from the making of the relay, not from start(), and cut to whole seconds.
    f.uptimeSeconds = static_cast<uint64_t>(secondsSince(m_started));
    f.clientsHttp = c.http;
    f.clientsHttps = c.https;
    f.clientsTcp = c.tcp;
    f.clientsSrt = srt.clients;
    f.pendingHttp = c.pending;
    f.served = c.served + srt.served;
    f.bytesOut = c.bytesOut + srt.bytesOut;
    f.framesOut = c.framesOut + srt.framesOut;
    f.dropped = c.dropped + srt.dropped;
    f.left = c.left + srt.left;
    f.shed = c.shed;
    f.timedOut = c.timedOut;
    f.httpResponses = c.responses;
    f.unauthorized = c.site.unauthorized;
    f.notModified = c.site.notModified;
    f.hlsSegmentRequests = c.site.segmentRequests;
    f.hlsPlaylistRequests = c.site.playlistRequests;
    f.reactorPools = r.pools;
    f.reactorWorkers = r.workers;
    f.reactorHandlers = r.handlers;
    f.reactorSockets = r.sockets;
    f.reactorQueued = r.queued;
    f.reactorTimers = r.timers;
    for (const std::shared_ptr<Stream>& s : m_streams.streams()) {
        const RelayInput::Figures in = s->input().figures();
        StreamFigures sf;
        sf.name = s->name();
        sf.inputConnected = s->inputConnected() ? 1 : 0;
        sf.uptimeSeconds = static_cast<uint64_t>(s->uptimeSeconds());
        // operator[] adds a zeroed entry for a name not found, so a stream without clients reads
        // as 0, 0, 0.
        const std::array<size_t, 3> n = byStream[s->name()];
        sf.clientsHttp = n[0];
        sf.clientsHttps = n[1];
        sf.clientsTcp = n[2];
        sf.clientsSrt = srtByStream[s->name()];
        sf.inputBytes = in.bytes;
        sf.inputFrames = in.framer.frames;
        sf.inputKeyFrames = in.framer.keyFrames;
        sf.inputPacketsDropped = in.framer.dropped;
        sf.continuityErrors = in.framer.ccErrors;
        sf.syncLosses = in.framer.syncLosses;
        sf.videoPid = in.videoPid;
        sf.splices = in.splices;
        sf.framesSkipped = in.skippedFrames;
        sf.bufferFrames = static_cast<uint64_t>(s->buffer().GetBufferNum());
        sf.bufferBytes = s->buffer().GetBufferSize();
        const HlsSegmenter::Figures hls = s->input().hls().figures();
        sf.codec = hls.format.codec;
        sf.videoWidth = hls.format.width;
        sf.videoHeight = hls.format.height;
        sf.bitrate = hls.bitrate;
        sf.hlsSegments = hls.segments;
        sf.hlsBytes = hls.bytes;
        sf.hlsViewers = s->hlsViewers().count();
        sf.hlsSegmentRequests = s->hlsSegmentRequests.load();
        sf.hlsPlaylistRequests = s->hlsPlaylistRequests.load();
        // HLS viewers fetch segments by separate requests and are not among the connected clients,
        // so they are added here: 2 HTTP, 1 HTTPS, 1 SRT and 3 HLS make 7.
        sf.viewers = sf.clientsHttp + sf.clientsHttps + sf.clientsTcp + sf.clientsSrt + sf.hlsViewers;
        f.streams.push_back(std::move(sf));
    }
    return f;
}

} // namespace LiveRelay
