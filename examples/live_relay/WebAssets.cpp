/*
 * Serves the web pages out of the program's own image. The assembler copies each file into
 * read-only data, and the two symbols around it give its start and size. A table ties these bytes
 * to request paths and content types; it is built on first use, and findWebAsset() searches it.
 */
#include "WebAssets.h"

#include "HttpResponse.h"

#include <vector>

// Each file of web/ as bytes of the program (LIVE_RELAY_WEB_DIR is set by
// the build), between the symbols NAME and NAME_end.
#define LIVE_RELAY_ASSET(name, file)                                                                                   \
    __asm__(".section .rodata\n.balign 16\n.hidden " #name "\n.hidden " #name "_end\n" #name                           \
            ":\n.incbin \"" LIVE_RELAY_WEB_DIR "/" file "\"\n" #name "_end:\n.previous\n");                            \
    extern "C" const uint8_t name[];                                                                                   \
    extern "C" const uint8_t name##_end[];

// A file needs both a line here and an entry in assets(); with this line alone it is embedded but
// no path leads to it.
LIVE_RELAY_ASSET(live_relay_index_html, "index.html")
LIVE_RELAY_ASSET(live_relay_player_html, "player.html")
LIVE_RELAY_ASSET(live_relay_player_js, "player.js")
LIVE_RELAY_ASSET(live_relay_streams_js, "streams.js")
LIVE_RELAY_ASSET(live_relay_relay_css, "relay.css")
LIVE_RELAY_ASSET(live_relay_hls_js, "hls.light.min.js")
LIVE_RELAY_ASSET(live_relay_hls_js_licence, "hls.js-LICENSE")

namespace LiveRelay {

namespace {

// The length is the distance between the two symbols, so zero bytes in a file do not cut it short.
WebAsset asset(const char* path, const char* type, const uint8_t* begin, const uint8_t* end) {
    const size_t size = static_cast<size_t>(end - begin);
    return WebAsset{path, type, begin, size, etagOf(begin, size)};
}

const std::vector<WebAsset>& assets() {
    // The first call builds the table, and threads that arrive meanwhile wait for it. It does not
    // change afterwards, so pointers to its entries stay valid until the program's exit.
    static const std::vector<WebAsset> all = {
        asset("/", "text/html; charset=utf-8", live_relay_index_html, live_relay_index_html_end),
        asset("/player.html", "text/html; charset=utf-8", live_relay_player_html, live_relay_player_html_end),
        asset("/player.js", "text/javascript; charset=utf-8", live_relay_player_js, live_relay_player_js_end),
        asset("/streams.js", "text/javascript; charset=utf-8", live_relay_streams_js, live_relay_streams_js_end),
        asset("/relay.css", "text/css; charset=utf-8", live_relay_relay_css, live_relay_relay_css_end),
        asset("/hls.light.min.js", "text/javascript; charset=utf-8", live_relay_hls_js, live_relay_hls_js_end),
        asset("/hls.js-LICENSE", "text/plain; charset=utf-8", live_relay_hls_js_licence, live_relay_hls_js_licence_end),
    };
    return all;
}

} // namespace

const WebAsset* findWebAsset(const std::string& path) {
    // The whole string must match, case included, so a path with a query string behind it finds
    // nothing.
    for (const WebAsset& a : assets())
        if (path == a.path)
            return &a;
    return nullptr;
}

// Relies on the table keeping its "/player.html" entry, as the pointer is not checked for null.
const WebAsset& playerPage() { return *findWebAsset("/player.html"); }

} // namespace LiveRelay
