#pragma once

#include <cstdint>
#include <string>

namespace LiveRelay {

// The relay's figures at one moment, as /metrics and /stats.json serve them.
struct RelayFigures {
    uint64_t clientsHttp = 0, clientsTcp = 0, clientsSrt = 0;
    uint64_t pendingHttp = 0; // connections still sending their request
    uint64_t served = 0;      // clients that got the stream, since the start
    uint64_t bytesOut = 0, framesOut = 0;
    uint64_t dropped = 0; // taken out for being too slow
    uint64_t left = 0;    // gone because their connection ended
    uint64_t inputBytes = 0, inputFrames = 0, inputKeyFrames = 0, inputPacketsDropped = 0;
    uint64_t continuityErrors = 0, syncLosses = 0;
    uint64_t bufferFrames = 0, bufferBytes = 0;
    uint64_t reactorPools = 0, reactorWorkers = 0, reactorHandlers = 0, reactorSockets = 0, reactorQueued = 0,
             reactorTimers = 0;
};

// Prometheus text exposition format (version 0.0.4).
std::string metricsText(const RelayFigures& f);
// The same figures as one JSON object, named as in metricsText.
std::string metricsJson(const RelayFigures& f);

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonContentType = "application/json";

} // namespace LiveRelay
