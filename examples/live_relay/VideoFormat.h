#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace LiveRelay {

// What a viewer's page shows of a stream's video: the codec, by the PMT's
// stream type, and the picture size, from the sequence parameter set of
// H.264 and H.265 (0 while unknown).
struct VideoFormat {
    std::string codec; // "h264", "h265", "mpeg2", ...; empty while unknown
    unsigned width = 0, height = 0;
};

// The codec name of a PMT stream type; empty for one the relay does not name.
std::string codecOfStreamType(int streamType);

// Looks for a sequence parameter set in `es`, the start of a frame's
// elementary stream (Annex B byte stream), and fills the picture size from
// it. False when none was found or it could not be read.
bool readPictureSize(int streamType, const uint8_t* es, size_t len, VideoFormat& format);

} // namespace LiveRelay
