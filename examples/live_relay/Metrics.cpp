/*
 * Turns one RelayFigures snapshot into Prometheus text, a JSON object or a line of plain text. The
 * first two formats share one path: samples() flattens the snapshot into a list of integer
 * samples, relay-wide ones first, then those of the streams, then the reactor's, and metricsText
 * and metricsJson walk that list in order. A figure added to samples() therefore appears in both,
 * while statsLine reads the snapshot directly and has to be extended by hand. Nothing is kept
 * between calls, but the samples point into the snapshot, which must outlive them.
 */
#include "Metrics.h"

#include <cstdio>
#include <map>

namespace LiveRelay {

namespace {

// One sample: a stream's when `stream` is set, per protocol when
// `protocol` is.
struct Sample {
    // Compared by content and not by pointer wherever samples are matched, so equal literals in
    // different rows count as one name.
    const char* name;
    const char* type; // "gauge" or "counter"
    const char* help;
    // Null when the figure isn't split by protocol; labels() and metricsJson both branch on this.
    const char* protocol;
    // Points into the `streams` vector of the figures given to samples(), so it dangles once that
    // vector changes or goes away.
    const StreamFigures* stream;
    // Signed because the video PID is -1 while unknown; the unsigned counts are cast to fit.
    int64_t value;
};

// Every figure once: all formats are written from this list. Samples of one
// name follow each other, so the HELP and TYPE lines come once.
std::vector<Sample> samples(const RelayFigures& f) {
    // Shared by the four rows of live_relay_clients, since they come out under a single HELP line.
    const char* const clients = "Clients being served, by protocol";
    // The order here is the order of the output in both formats. Rows with a null stream are
    // relay-wide; a figure split by protocol takes one row per protocol under the same name.
    std::vector<Sample> out = {
        {"live_relay_uptime_seconds", "gauge", "Seconds since the relay started", nullptr, nullptr,
         static_cast<int64_t>(f.uptimeSeconds)},
        {"live_relay_clients", "gauge", clients, "http", nullptr, static_cast<int64_t>(f.clientsHttp)},
        {"live_relay_clients", "gauge", clients, "https", nullptr, static_cast<int64_t>(f.clientsHttps)},
        {"live_relay_clients", "gauge", clients, "tcp", nullptr, static_cast<int64_t>(f.clientsTcp)},
        {"live_relay_clients", "gauge", clients, "srt", nullptr, static_cast<int64_t>(f.clientsSrt)},
        {"live_relay_http_pending", "gauge", "HTTP connections still sending their request", nullptr, nullptr,
         static_cast<int64_t>(f.pendingHttp)},
        {"live_relay_http_requests_shed_total", "counter", "Pending HTTP connections closed to make room", nullptr,
         nullptr, static_cast<int64_t>(f.shed)},
        {"live_relay_http_requests_timed_out_total", "counter", "HTTP connections without a request in time", nullptr,
         nullptr, static_cast<int64_t>(f.timedOut)},
        {"live_relay_clients_served_total", "counter", "Clients that got a stream", nullptr, nullptr,
         static_cast<int64_t>(f.served)},
        {"live_relay_sent_bytes_total", "counter", "Bytes sent to clients", nullptr, nullptr,
         static_cast<int64_t>(f.bytesOut)},
        {"live_relay_sent_frames_total", "counter", "Frames sent to clients completely", nullptr, nullptr,
         static_cast<int64_t>(f.framesOut)},
        {"live_relay_clients_dropped_total", "counter", "Clients dropped for being too slow", nullptr, nullptr,
         static_cast<int64_t>(f.dropped)},
        {"live_relay_clients_left_total", "counter", "Clients whose connection or stream ended", nullptr, nullptr,
         static_cast<int64_t>(f.left)},
        {"live_relay_streams", "gauge", "Streams published or waiting for their publisher", nullptr, nullptr,
         static_cast<int64_t>(f.streams.size())},
        {"live_relay_http_responses_total", "counter", "HTTP answers written whole (all but the live stream)", nullptr,
         nullptr, static_cast<int64_t>(f.httpResponses)},
        {"live_relay_http_unauthorized_total", "counter", "HTTP requests refused for a missing or wrong key", nullptr,
         nullptr, static_cast<int64_t>(f.unauthorized)},
        {"live_relay_http_not_modified_total", "counter", "HTTP requests answered 304 Not Modified", nullptr, nullptr,
         static_cast<int64_t>(f.notModified)},
        {"live_relay_hls_segment_requests_total", "counter", "Requests for HLS segments", nullptr, nullptr,
         static_cast<int64_t>(f.hlsSegmentRequests)},
        {"live_relay_hls_playlist_requests_total", "counter", "Requests for HLS playlists", nullptr, nullptr,
         static_cast<int64_t>(f.hlsPlaylistRequests)},
    };
    // A row describes one figure for whichever stream is passed to `get`. A plain function pointer
    // is enough because the lambdas below capture nothing.
    struct PerStream {
        const char* name;
        const char* type;
        const char* help;
        const char* protocol;
        int64_t (*get)(const StreamFigures&);
    };
    // Static, as the table depends on no snapshot and can be built once. A row with an empty help
    // takes the text of the row before it, so the first row of a name must carry its own and the
    // others of that name must follow directly.
    static const PerStream perStream[] = {
        {"live_relay_input_connected", "gauge", "1 while a publisher of the stream is connected", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.inputConnected); }},
        {"live_relay_stream_uptime_seconds", "gauge", "Seconds since the stream was first published", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.uptimeSeconds); }},
        {"live_relay_stream_clients", "gauge", "Clients being served, by stream and protocol", "http",
         [](const StreamFigures& s) { return static_cast<int64_t>(s.clientsHttp); }},
        {"live_relay_stream_clients", "gauge", "", "https",
         [](const StreamFigures& s) { return static_cast<int64_t>(s.clientsHttps); }},
        {"live_relay_stream_clients", "gauge", "", "tcp",
         [](const StreamFigures& s) { return static_cast<int64_t>(s.clientsTcp); }},
        {"live_relay_stream_clients", "gauge", "", "srt",
         [](const StreamFigures& s) { return static_cast<int64_t>(s.clientsSrt); }},
        {"live_relay_input_bytes_total", "counter", "Bytes taken from the publishers", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.inputBytes); }},
        {"live_relay_input_frames_total", "counter", "Frames cut from the input", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.inputFrames); }},
        {"live_relay_input_key_frames_total", "counter", "Key frames cut from the input", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.inputKeyFrames); }},
        {"live_relay_input_packets_dropped_total", "counter", "TS packets of the input left out", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.inputPacketsDropped); }},
        {"live_relay_input_continuity_errors_total", "counter", "TS continuity counter jumps in the input", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.continuityErrors); }},
        {"live_relay_input_sync_losses_total", "counter", "Times the input's TS sync was lost", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.syncLosses); }},
        {"live_relay_input_video_pid", "gauge", "PID of the input's video, -1 while unknown", nullptr,
         [](const StreamFigures& s) { return s.videoPid; }},
        {"live_relay_input_splices_total", "counter", "Publishers joined on to the stream after the first", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.splices); }},
        {"live_relay_input_frames_skipped_total", "counter",
         "Frames of a joining publisher left out before its first key frame", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.framesSkipped); }},
        {"live_relay_buffer_frames", "gauge", "Frames held in the stream's media buffer", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.bufferFrames); }},
        {"live_relay_buffer_bytes", "gauge", "Bytes held in the stream's media buffer", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.bufferBytes); }},
        {"live_relay_stream_viewers", "gauge", "Clients of every protocol and HLS viewers of the stream", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.viewers); }},
        {"live_relay_video_width", "gauge", "Width of the stream's picture, 0 while unknown", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.videoWidth); }},
        {"live_relay_video_height", "gauge", "Height of the stream's picture, 0 while unknown", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.videoHeight); }},
        {"live_relay_input_bitrate", "gauge", "Bits per second of the stream's newest HLS segment", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.bitrate); }},
        {"live_relay_hls_segments", "gauge", "HLS segments held", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.hlsSegments); }},
        {"live_relay_hls_bytes", "gauge", "Bytes of the HLS segments held", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.hlsBytes); }},
        {"live_relay_hls_viewers", "gauge", "Addresses that asked for the HLS playlist lately", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.hlsViewers); }},
        {"live_relay_stream_hls_segment_requests_total", "counter", "Requests for the stream's HLS segments", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.hlsSegmentRequests); }},
        {"live_relay_stream_hls_playlist_requests_total", "counter", "Requests for the stream's HLS playlist", nullptr,
         [](const StreamFigures& s) { return static_cast<int64_t>(s.hlsPlaylistRequests); }},
    };
    // Declared outside the loop so that it survives from one row to the next: the "https", "tcp"
    // and "srt" rows of live_relay_stream_clients reuse the text set by the "http" row.
    const char* help = "";
    for (const PerStream& p : perStream) {
        if (*p.help)
            help = p.help;
        // Streams are the inner loop, so one row's samples for all streams stay together. With
        // streams a and b, the clients come as http a, http b, https a, https b. Without streams
        // the rows add nothing.
        for (const StreamFigures& s : f.streams)
            out.push_back({p.name, p.type, help, p.protocol, &s, p.get(s)});
    }
    // Grouped by name: a name's samples of every stream and protocol together.
    std::vector<Sample> grouped;
    // Names keep the order of their first appearance, and samples keep their order within a name.
    // The scans are quadratic, which relies on the list staying short.
    for (size_t i = 0; i < out.size(); ++i) {
        bool seen = false;
        // A name already in `grouped` was copied there with all its samples, so taking it again
        // would duplicate them.
        for (const Sample& g : grouped)
            seen = seen || std::string(g.name) == out[i].name;
        if (seen)
            continue;
        // Starts at i because an earlier sample of this name would have made it seen.
        for (size_t j = i; j < out.size(); ++j)
            if (std::string(out[j].name) == out[i].name)
                grouped.push_back(out[j]);
    }
    // Appended after the grouping step, so rows of one name must stand next to each other here,
    // and none may reuse a name from the lists above.
    const std::vector<Sample> reactor = {
        {"quorix_reactor_pools", "gauge", "Thread pools of the reactor", nullptr, nullptr,
         static_cast<int64_t>(f.reactorPools)},
        {"quorix_reactor_workers", "gauge", "Worker threads of the reactor", nullptr, nullptr,
         static_cast<int64_t>(f.reactorWorkers)},
        {"quorix_reactor_handlers", "gauge", "Open handlers", nullptr, nullptr,
         static_cast<int64_t>(f.reactorHandlers)},
        {"quorix_reactor_sockets", "gauge", "Registered sockets", nullptr, nullptr,
         static_cast<int64_t>(f.reactorSockets)},
        {"quorix_reactor_queued", "gauge", "Records waiting for a worker", nullptr, nullptr,
         static_cast<int64_t>(f.reactorQueued)},
        {"quorix_reactor_timers", "gauge", "Armed handler timers", nullptr, nullptr,
         static_cast<int64_t>(f.reactorTimers)},
    };
    grouped.insert(grouped.end(), reactor.begin(), reactor.end());
    return grouped;
}

// Builds the label part of a sample line, the stream before the protocol. Stream "cam" over http
// gives {stream="cam",protocol="http"}; a sample with neither gives an empty string, without
// braces.
std::string labels(const Sample& s) {
    std::string l;
    if (s.stream)
        l = "stream=\"" + s.stream->name + "\""; // names are [A-Za-z0-9._-]
    if (s.protocol)
        l += std::string(l.empty() ? "" : ",") + "protocol=\"" + s.protocol + "\"";
    return l.empty() ? l : "{" + l + "}";
}

} // namespace

// Writes the samples line by line and relies on samples() keeping equal names adjacent, as it
// remembers only the last name.
std::string metricsText(const RelayFigures& f) {
    std::string out;
    std::string last;
    for (const Sample& s : samples(f)) {
        // `last` starts empty, so the first sample gets its header too. The comparison is by
        // content because `last` is a std::string.
        if (s.name != last) {
            out += std::string("# HELP ") + s.name + " " + s.help + "\n# TYPE " + s.name + " " + s.type + "\n";
            last = s.name;
        }
        // For example: live_relay_clients{protocol="http"} 3
        out += s.name + labels(s) + " " + std::to_string(s.value) + "\n";
    }
    return out;
}

// Works in two passes: the samples are first collected as ready-made JSON values by name, then
// written out. The values are put in as they are, so each must already be valid JSON.
std::string metricsJson(const RelayFigures& f) {
    // A figure by protocol becomes an object of the protocols; a stream's
    // figures go into its object under "streams".
    std::map<std::string, std::map<std::string, std::string>> byStream;
    // Relay-wide values by figure name, each a number or an object of the protocols.
    std::map<std::string, std::string> global;
    // The maps sort by key, so the order of the samples is kept apart, here for the relay and in
    // `streamOrder` for each stream.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> streamOrder;
    for (const Sample& s : samples(f)) {
        // Streams are told apart by name alone, so names must be unique within the snapshot. Both
        // lookups create the entry on a stream's first sample.
        std::map<std::string, std::string>& into = s.stream ? byStream[s.stream->name] : global;
        std::vector<std::string>& names = s.stream ? streamOrder[s.stream->name] : order;
        // Must be asked before into[s.name] below, which creates the entry and would make every
        // name look known.
        const bool fresh = !into.count(s.name);
        if (fresh)
            names.push_back(s.name);
        std::string& v = into[s.name];
        if (!s.protocol) {
            v = std::to_string(s.value);
            continue;
        }
        // Each protocol leaves a closed object, and the next one reopens it by cutting the final
        // brace. With http 3 and then https 1, {"http": 3} becomes {"http": 3, "https": 1}.
        v = (fresh ? "{" : v.substr(0, v.size() - 1) + ", ") + "\"" + s.protocol + "\": " + std::to_string(s.value) +
            "}";
    }
    std::string out = "{";
    // Only the opening brace is in `out` before the first figure, so a size above 1 means a comma
    // is due.
    for (const std::string& n : order)
        out += (out.size() > 1 ? ",\n  \"" : "\n  \"") + n + "\": " + global[n];
    // The leading comma needs no check, as samples() gives relay-wide figures even when there are
    // no streams.
    out += ",\n  \"streams\": {";
    bool first = true;
    // Follows the snapshot's order of streams, not the sorted order of `byStream`. The codec is
    // added here because it is text and a Sample holds only integers; it is written without
    // escaping.
    for (const StreamFigures& s : f.streams) {
        out += std::string(first ? "\n    \"" : ",\n    \"") + s.name + "\": {\"codec\": \"" + s.codec + "\"";
        first = false;
        // False from the start: "codec" already stands in the object, so even the first figure
        // needs a comma before it.
        bool firstFigure = false;
        for (const std::string& n : streamOrder[s.name]) {
            out += std::string(firstFigure ? "" : ", ") + "\"" + n + "\": " + byStream[s.name][n];
            firstFigure = false;
        }
        out += "}";
    }
    // `first` is still true when there were no streams, and the object then closes on the same
    // line as {}.
    return out + (first ? "}" : "\n  }") + "\n}\n";
}

// Formats the relay's part and then one part per stream through the same buffer. The result has no
// newline at its end.
std::string statsLine(const RelayFigures& f) {
    char text[768];
    // snprintf cuts at 767 characters and always terminates, so an overlong part is shortened and
    // not written past the buffer. The casts make the arguments match %llu, whatever type uint64_t
    // is on the platform. The leading client count is the sum of the four protocols and leaves out
    // connections still sending a request.
    std::snprintf(text, sizeof text,
                  "clients %llu (http %llu, https %llu, tcp %llu, srt %llu, %llu sending a request), served %llu, "
                  "bytes out %llu, frames out %llu, drops %llu, left %llu, requests shed %llu, timed out %llu, "
                  "streams %zu, uptime %llu s",
                  static_cast<unsigned long long>(f.clientsHttp + f.clientsHttps + f.clientsTcp + f.clientsSrt),
                  static_cast<unsigned long long>(f.clientsHttp), static_cast<unsigned long long>(f.clientsHttps),
                  static_cast<unsigned long long>(f.clientsTcp), static_cast<unsigned long long>(f.clientsSrt),
                  static_cast<unsigned long long>(f.pendingHttp), static_cast<unsigned long long>(f.served),
                  static_cast<unsigned long long>(f.bytesOut), static_cast<unsigned long long>(f.framesOut),
                  static_cast<unsigned long long>(f.dropped), static_cast<unsigned long long>(f.left),
                  static_cast<unsigned long long>(f.shed), static_cast<unsigned long long>(f.timedOut),
                  f.streams.size(), static_cast<unsigned long long>(f.uptimeSeconds));
    // Copied out before the loop reuses `text`; the size limit thus holds for each part and not
    // for the whole line.
    std::string line = text;
    for (const StreamFigures& s : f.streams) {
        // Starts with "; " to set the stream off from what precedes it. The video PID is printed
        // signed so that an unknown one shows as -1.
        std::snprintf(text, sizeof text,
                      "; stream %s: input %s, uptime %llu s, clients http %llu https %llu tcp %llu srt %llu, "
                      "buffer: frames %llu, bytes %llu; input: frames %llu (key %llu), bytes %llu, video PID %lld, "
                      "continuity errors %llu, sync losses %llu, packets dropped %llu, splices %llu, "
                      "frames skipped %llu",
                      s.name.c_str(), s.inputConnected ? "connected" : "not connected",
                      static_cast<unsigned long long>(s.uptimeSeconds), static_cast<unsigned long long>(s.clientsHttp),
                      static_cast<unsigned long long>(s.clientsHttps), static_cast<unsigned long long>(s.clientsTcp),
                      static_cast<unsigned long long>(s.clientsSrt), static_cast<unsigned long long>(s.bufferFrames),
                      static_cast<unsigned long long>(s.bufferBytes), static_cast<unsigned long long>(s.inputFrames),
                      static_cast<unsigned long long>(s.inputKeyFrames), static_cast<unsigned long long>(s.inputBytes),
                      static_cast<long long>(s.videoPid), static_cast<unsigned long long>(s.continuityErrors),
                      static_cast<unsigned long long>(s.syncLosses),
                      static_cast<unsigned long long>(s.inputPacketsDropped),
                      static_cast<unsigned long long>(s.splices), static_cast<unsigned long long>(s.framesSkipped));
        line += text;
    }
    return line;
}

} // namespace LiveRelay
