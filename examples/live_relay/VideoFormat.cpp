/*
 * Reads the picture size out of H.264 and H.265 sequence parameter sets, and names codecs by
 * stream type. readPictureSize() walks the start codes to the first parameter set and hands its
 * payload to a BitReader, from which h264Size() or h265Size() takes the fields in their fixed
 * order. Fields of no interest must still be consumed bit for bit, since one wrong length shifts
 * everything after it. The size is written only once the parse has succeeded, so a failure leaves
 * the caller's format as it was.
 */
#include "VideoFormat.h"

#include <vector>

namespace LiveRelay {

namespace {

constexpr int kStreamTypeH264 = 0x1B;
constexpr int kStreamTypeH265 = 0x24;

// Exp-Golomb and fixed-width fields of a NAL unit's payload, its
// emulation-prevention bytes taken out. Reads past the end give zeros and
// mark the reader failed.
class BitReader {
public:
    // Drops the 03 of each 00 00 03 and restarts the count of zeros there: 00 00 03 00 00 03
    // becomes four zero bytes.
    BitReader(const uint8_t* nal, size_t len) {
        int zeros = 0;
        for (size_t i = 0; i < len; ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            m_bytes.push_back(nal[i]);
        }
    }
    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 1 | bit();
        return v;
    }
    // Counts the zero bits before the first 1, then reads as many bits after it: 00101 has two
    // zeros, so the value is (4 - 1) + 1 = 4. The limit of 32 keeps the shift in range, and the
    // failed flag ends the loop when the data runs out.
    unsigned ue() {
        int zeros = 0;
        while (bit() == 0 && !m_failed && zeros < 32)
            ++zeros;
        if (zeros >= 32) {
            m_failed = true;
            return 0;
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Maps the codes 1, 2, 3, 4 to 1, -1, 2, -2.
    int se() {
        const unsigned v = ue();
        return (v & 1) ? static_cast<int>((v + 1) / 2) : -static_cast<int>(v / 2);
    }
    void skip(int n) {
        for (int i = 0; i < n; ++i)
            bit();
    }
    bool failed() const { return m_failed; }

private:
    unsigned bit() {
        if (m_at / 8 >= m_bytes.size()) {
            m_failed = true;
            return 0;
        }
        const unsigned b = (m_bytes[m_at / 8] >> (7 - m_at % 8)) & 1;
        ++m_at;
        return b;
    }

    std::vector<uint8_t> m_bytes;
    size_t m_at = 0;
    bool m_failed = false;
};

// The number of coded deltas depends on their values: once `next` is 0, the rest of the list has
// none. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, so that single code stands for the
// whole list.
void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0)
            next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool h264Size(BitReader r, VideoFormat& f) {
    const unsigned profile = r.bits(8);
    r.skip(16); // constraint flags, level
    r.ue();     // seq_parameter_set_id
    unsigned chroma = 1;
    // Profiles whose parameter set holds the chroma format, bit depths and scaling lists; for the
    // others chroma stays 1, which is 4:2:0.
    static const unsigned kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    bool high = false;
    for (const unsigned p : kHigh)
        high = high || p == profile;
    if (high) {
        chroma = r.ue();
        if (chroma == 3)
            r.skip(1);
        r.ue(); // bit depths
        r.ue();
        r.skip(1);
        if (r.bits(1)) {
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64; 4:4:4 has six of
            // the latter instead of two.
            for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i)
                if (r.bits(1))
                    skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue(); // log2_max_frame_num_minus4
    const unsigned pocType = r.ue();
    // Type 2 has no fields of its own, so it needs no branch.
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const unsigned n = r.ue();
        // The count is at most 255 in a valid stream; the cap keeps a damaged one from driving a
        // very long loop.
        for (unsigned i = 0; i < n && i < 256; ++i)
            r.se();
    }
    r.ue();    // max_num_ref_frames
    r.skip(1); // gaps_in_frame_num_value_allowed_flag
    const unsigned w = r.ue(), h = r.ue();
    const unsigned frameMbsOnly = r.bits(1);
    if (!frameMbsOnly)
        r.skip(1);
    r.skip(1); // direct_8x8_inference_flag
    unsigned cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bits(1)) {
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    if (r.failed())
        return false;
    const unsigned cropX = chroma == 0 || chroma == 3 ? 1 : 2;
    const unsigned cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    // Sizes are coded in 16-pixel macroblocks less one, and the crop in chroma units. With w =
    // 119, h = 67, frameMbsOnly = 1, chroma 1 and cb = 4, this gives 120 * 16 = 1920 by 68 * 16 -
    // 2 * 4 = 1080. Without frameMbsOnly, rows count in pairs, which doubles both the height and
    // the vertical crop unit.
    const long width = static_cast<long>((w + 1) * 16) - static_cast<long>(cropX * (cl + cr));
    const long height = static_cast<long>((2 - frameMbsOnly) * (h + 1) * 16) - static_cast<long>(cropY * (ct + cb));
    if (width <= 0 || height <= 0)
        return false;
    f.width = static_cast<unsigned>(width);
    f.height = static_cast<unsigned>(height);
    return true;
}

bool h265Size(BitReader r, VideoFormat& f) {
    r.skip(4); // sps_video_parameter_set_id
    // Three bits give at most 7, which the arrays of 8 below can hold.
    const unsigned subLayers = r.bits(3);
    r.skip(1);
    r.skip(96); // general profile, tier and level
    bool profile[8] = {}, level[8] = {};
    for (unsigned i = 0; i < subLayers; ++i) {
        profile[i] = r.bits(1);
        level[i] = r.bits(1);
    }
    // When there are sub-layers, their flag pairs are padded to eight: two of them are followed by
    // 2 * 6 = 12 filler bits.
    if (subLayers > 0)
        r.skip(2 * static_cast<int>(8 - subLayers));
    for (unsigned i = 0; i < subLayers; ++i)
        r.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
    r.ue(); // sps_seq_parameter_set_id
    const unsigned chroma = r.ue();
    if (chroma == 3)
        r.skip(1);
    const unsigned w = r.ue(), h = r.ue();
    unsigned cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bits(1)) {
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    if (r.failed())
        return false;
    const unsigned subW = chroma == 1 || chroma == 2 ? 2 : 1, subH = chroma == 1 ? 2 : 1;
    // Here the size is coded in pixels, not blocks, and only the crop needs scaling: 1088 lines
    // with chroma 1 and cb = 4 give 1088 - 2 * 4 = 1080.
    const long width = static_cast<long>(w) - static_cast<long>(subW * (cl + cr));
    const long height = static_cast<long>(h) - static_cast<long>(subH * (ct + cb));
    if (width <= 0 || height <= 0)
        return false;
    f.width = static_cast<unsigned>(width);
    f.height = static_cast<unsigned>(height);
    return true;
}

} // namespace

std::string codecOfStreamType(int streamType) {
    switch (streamType) {
    case 0x01:
        return "mpeg1";
    case 0x02:
        return "mpeg2";
    case 0x10:
        return "mpeg4";
    case kStreamTypeH264:
        return "h264";
    case kStreamTypeH265:
        return "h265";
    case 0x42:
        return "avs";
    case 0xEA:
        return "vc1";
    default:
        return std::string();
    }
}

bool readPictureSize(int streamType, const uint8_t* es, size_t len, VideoFormat& format) {
    if (streamType != kStreamTypeH264 && streamType != kStreamTypeH265)
        return false;
    // NAL units start after 00 00 01.
    for (size_t i = 0; i + 3 < len; ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
            continue;
        const uint8_t* nal = es + i + 3;
        const size_t left = len - i - 3;
        // The unit ends before the next 00 00 01 or 00 00 00, or with the buffer if neither
        // follows.
        size_t end = 0;
        while (end + 2 < left && !(nal[end] == 0 && nal[end + 1] == 0 && (nal[end + 2] == 1 || nal[end + 2] == 0)))
            ++end;
        if (end + 2 >= left)
            end = left;
        // The type is the low five bits of a one-byte header, so 0x67 gives 7.
        if (streamType == kStreamTypeH264 && (nal[0] & 0x1F) == 7)
            return h264Size(BitReader(nal + 1, end > 0 ? end - 1 : 0), format);
        // This header has two bytes, with the type in bits 1 to 6 of the first: 0x42 gives 33.
        if (streamType == kStreamTypeH265 && left >= 2 && ((nal[0] >> 1) & 0x3F) == 33)
            return h265Size(BitReader(nal + 2, end > 1 ? end - 2 : 0), format);
        i += 2;
    }
    return false;
}

} // namespace LiveRelay
