/*
 * Renders one snapshot of the relay's figures either as Prometheus text or as a JSON object. Both
 * writers walk the same ordered list and notice a new metric by comparing each name with the one
 * before, so the order of the list shapes the output. They keep no state between calls.
 */
#include "Metrics.h"

#include <vector>

namespace LiveRelay {

namespace {

// One sample; `label` is the text inside the braces, or empty.
struct Sample {
    const char* name;
    const char* type; // "gauge" or "counter"
    const char* help;
    // Both writers take this apart or print it as it stands, without escaping, so it must have the
    // form name="value" with nothing in the value that needs escaping. A name has either labelled
    // samples or a single unlabelled one, since JSON gives it either an object or a number.
    const char* label;
    uint64_t value;
};

// Every figure once: both formats are written from this list. Samples of
// one name follow each other, so the HELP and TYPE lines come once.
std::vector<Sample> samples(const RelayFigures& f) {
    const char* const clients = "Clients being served, by protocol";
    // If samples of one name were separated, the text would repeat its HELP and TYPE lines and the
    // JSON would hold the same key twice.
    return {
        {"live_relay_clients", "gauge", clients, "protocol=\"http\"", f.clientsHttp},
        {"live_relay_clients", "gauge", clients, "protocol=\"tcp\"", f.clientsTcp},
        {"live_relay_clients", "gauge", clients, "protocol=\"srt\"", f.clientsSrt},
        {"live_relay_http_pending", "gauge", "HTTP connections still sending their request", "", f.pendingHttp},
        {"live_relay_clients_served_total", "counter", "Clients that got the stream", "", f.served},
        {"live_relay_sent_bytes_total", "counter", "Bytes sent to clients", "", f.bytesOut},
        {"live_relay_sent_frames_total", "counter", "Frames sent to clients completely", "", f.framesOut},
        {"live_relay_clients_dropped_total", "counter", "Clients dropped for being too slow", "", f.dropped},
        {"live_relay_clients_left_total", "counter", "Clients whose connection ended", "", f.left},
        {"live_relay_input_bytes_total", "counter", "Bytes taken from the source", "", f.inputBytes},
        {"live_relay_input_frames_total", "counter", "Frames cut from the source", "", f.inputFrames},
        {"live_relay_input_key_frames_total", "counter", "Key frames cut from the source", "", f.inputKeyFrames},
        {"live_relay_input_packets_dropped_total", "counter", "TS packets of the source left out", "",
         f.inputPacketsDropped},
        {"live_relay_input_continuity_errors_total", "counter", "TS continuity counter jumps in the source", "",
         f.continuityErrors},
        {"live_relay_input_sync_losses_total", "counter", "Times the source's TS sync was lost", "", f.syncLosses},
        {"live_relay_buffer_frames", "gauge", "Frames held in the media buffer", "", f.bufferFrames},
        {"live_relay_buffer_bytes", "gauge", "Bytes held in the media buffer", "", f.bufferBytes},
        {"quorix_reactor_pools", "gauge", "Thread pools of the reactor", "", f.reactorPools},
        {"quorix_reactor_workers", "gauge", "Worker threads of the reactor", "", f.reactorWorkers},
        {"quorix_reactor_handlers", "gauge", "Open handlers", "", f.reactorHandlers},
        {"quorix_reactor_sockets", "gauge", "Registered sockets", "", f.reactorSockets},
        {"quorix_reactor_queued", "gauge", "Records waiting for a worker", "", f.reactorQueued},
        {"quorix_reactor_timers", "gauge", "Armed handler timers", "", f.reactorTimers},
    };
}

} // namespace

std::string metricsText(const RelayFigures& f) {
    std::string out;
    const char* last = "";
    for (const Sample& s : samples(f)) {
        // Making a string of the name compares characters; two equal literals need not share an
        // address. The empty start value differs from every name, so the first sample gets its
        // header lines too.
        if (std::string(s.name) != last) {
            out += std::string("# HELP ") + s.name + " " + s.help + "\n# TYPE " + s.name + " " + s.type + "\n";
            last = s.name;
        }
        out += s.name;
        if (*s.label)
            out += std::string("{") + s.label + "}";
        out += " " + std::to_string(s.value) + "\n";
    }
    return out;
}

std::string metricsJson(const RelayFigures& f) {
    // A labelled figure becomes an object of its label values.
    std::string out = "{";
    const char* open = nullptr; // the name whose object is open
    bool first = true;
    for (const Sample& s : samples(f)) {
        // A labelled group has no end mark of its own; it is closed when the next name turns up.
        // The three client samples thus give "live_relay_clients": {"http": 1, "tcp": 2, "srt": 0}
        // before the next member begins.
        if (open && std::string(open) != s.name) {
            out += "}";
            open = nullptr;
        }
        if (!open) {
            out += first ? "\n  \"" : ",\n  \"";
            out += std::string(s.name) + "\": ";
            first = false;
        }
        // An unlabelled sample leaves `open` null, so the sample after it starts a new member.
        if (!*s.label) {
            out += std::to_string(s.value);
            continue;
        }
        // protocol="http" -> "http": value
        const std::string label(s.label);
        const size_t q = label.find('"');
        // Takes what lies between the quotes: for protocol="http" q is 9 and the size 15, so 4
        // characters are taken from position 10.
        const std::string key = label.substr(q + 1, label.size() - q - 2);
        out += open ? ", " : "{";
        out += "\"" + key + "\": " + std::to_string(s.value);
        open = s.name;
    }
    // Needed when the list ends with a labelled sample, as no later name would close its object.
    if (open)
        out += "}";
    return out + "\n}\n";
}

} // namespace LiveRelay
