#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace LiveRelay {

// One stream's figures at one moment.
struct StreamFigures {
    std::string name;
    uint64_t inputConnected = 0; // 1 while a publisher is connected
    uint64_t uptimeSeconds = 0;
    uint64_t clientsHttp = 0, clientsHttps = 0, clientsTcp = 0, clientsSrt = 0;
    uint64_t inputBytes = 0, inputFrames = 0, inputKeyFrames = 0, inputPacketsDropped = 0;
    uint64_t continuityErrors = 0, syncLosses = 0;
    int64_t videoPid = -1;
    uint64_t splices = 0, framesSkipped = 0;
    uint64_t bufferFrames = 0, bufferBytes = 0;
    std::string codec; // empty while unknown
    uint64_t videoWidth = 0, videoHeight = 0, bitrate = 0;
    uint64_t hlsSegments = 0, hlsBytes = 0, hlsViewers = 0, hlsSegmentRequests = 0, hlsPlaylistRequests = 0;
    uint64_t viewers = 0; // clients of every protocol and HLS viewers
};

// The relay's figures at one moment, as "stats", /metrics and /stats.json
// serve them.
struct RelayFigures {
    uint64_t uptimeSeconds = 0;
    uint64_t clientsHttp = 0, clientsHttps = 0, clientsTcp = 0, clientsSrt = 0;
    uint64_t pendingHttp = 0; // connections still sending their request
    uint64_t served = 0;      // clients that got a stream, since the start
    uint64_t bytesOut = 0, framesOut = 0;
    uint64_t dropped = 0; // taken out for being too slow
    uint64_t left = 0;    // gone because their connection (or their stream) ended
    uint64_t shed = 0;    // pending HTTP connections closed to make room
    uint64_t timedOut = 0; // no complete HTTP request in time
    uint64_t httpResponses = 0, unauthorized = 0;
    uint64_t hlsSegmentRequests = 0, hlsPlaylistRequests = 0, notModified = 0;
    uint64_t reactorPools = 0, reactorWorkers = 0, reactorHandlers = 0, reactorSockets = 0, reactorQueued = 0,
             reactorTimers = 0;
    std::vector<StreamFigures> streams;
};

// Prometheus text exposition format (version 0.0.4); a stream's figures
// carry the label stream="NAME".
std::string metricsText(const RelayFigures& f);
// The same figures as one JSON object, named as in metricsText; those of
// the streams in "streams", an object by stream name, each with its "codec"
// as well.
std::string metricsJson(const RelayFigures& f);
// One line for the "stats" command, every figure of metricsText in it.
std::string statsLine(const RelayFigures& f);

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonContentType = "application/json";

} // namespace LiveRelay
