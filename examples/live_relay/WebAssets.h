#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace LiveRelay {

// The files of the relay's pages (web/), built into the program so that it
// serves them wherever it runs: the stream list (/), the player page (the
// same page for every /NAME/), their scripts and style, and hls.js.
struct WebAsset {
    const char* path; // as requested, e.g. "/player.js"
    const char* contentType;
    const uint8_t* data;
    size_t size;
    std::string etag;
};

// The asset served at `path`, or null.
const WebAsset* findWebAsset(const std::string& path);
// The player page, served for every /NAME/.
const WebAsset& playerPage();

} // namespace LiveRelay
