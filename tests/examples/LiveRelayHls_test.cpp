// The relay's HLS segmenter on the built-in test stream (H.264, 25 fps, a
// key frame every second): where segments are cut, what a segment holds,
// the window, discontinuities, and the playlist that lists them.
#include "HlsSegmenter.h"
#include "TsFramer.h"
#include "TsGenerator.h"
#include "TsPacket.h"
#include "TsRestamp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace LiveRelay;

namespace {

// The generator's stream cut into frames and segments, as a stream input does.
struct Segmented {
    TsGenerator source{2000000};
    HlsSegmenter hls;
    TsFramer framer{hls};

    Segmented(unsigned targetMs, unsigned keep) : hls(targetMs, keep) { hls.watch(framer); }

    void play(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * TsGenerator::kFps); ++i) {
            const std::vector<uint8_t> frame = source.nextFrame();
            framer.feed(frame.data(), frame.size());
            framer.endFrame();
        }
    }
    void publisherLeft() {
        framer.finish();
        hls.cut();
    }
    // The URIs of the playlist, in order.
    std::vector<std::string> uris() const {
        std::vector<std::string> out;
        const std::string text = hls.playlist();
        size_t at = 0;
        while ((at = text.find('\n', at)) != std::string::npos) {
            const size_t end = text.find('\n', at + 1);
            const std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            if (!line.empty() && line[0] != '#')
                out.push_back(line);
            at = end == std::string::npos ? text.size() : end;
        }
        return out;
    }
};

std::vector<double> durations(const std::string& playlist) {
    std::vector<double> out;
    size_t at = 0;
    while ((at = playlist.find("#EXTINF:", at)) != std::string::npos) {
        out.push_back(std::stod(playlist.substr(at + 8)));
        at += 8;
    }
    return out;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

uint64_t tag(const std::string& playlist, const std::string& name) {
    const size_t at = playlist.find(name + ":");
    return at == std::string::npos ? ~0ull : std::stoull(playlist.substr(at + name.size() + 1));
}

} // namespace

TEST(LiveRelayHls, SegmentsAreCutAtTheFirstKeyFrameAfterTheTarget) {
    // One key frame a second: the target is reached at the next key frame.
    const struct {
        unsigned targetMs;
        double seconds;
    } cases[] = {{2000, 2.0}, {1500, 2.0}, {2500, 3.0}, {500, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("target " + std::to_string(c.targetMs) + " ms");
        Segmented s(c.targetMs, 100);
        s.play(13);
        const std::string playlist = s.hls.playlist();
        const std::vector<double> d = durations(playlist);
        ASSERT_GE(d.size(), 3u);
        for (const double seconds : d)
            EXPECT_NEAR(seconds, c.seconds, 0.001);
        // The announced bound covers every segment, rounded.
        EXPECT_EQ(tag(playlist, "#EXT-X-TARGETDURATION"), static_cast<uint64_t>(c.seconds + 0.5));
    }
}

TEST(LiveRelayHls, ASegmentStartsWithThePatPmtAndAKeyFrameAndHoldsWholeFrames) {
    Segmented s(2000, 6);
    s.play(9);
    const std::vector<std::string> uris = s.uris();
    ASSERT_EQ(uris.size(), 4u);
    for (const std::string& uri : uris) {
        SCOPED_TRACE(uri);
        std::shared_ptr<const HlsSegment> seg = s.hls.segment(uri);
        ASSERT_TRUE(seg);
        ASSERT_EQ(seg->bytes.size() % kTsPacket, 0u);
        ASSERT_GE(seg->bytes.size(), 3 * kTsPacket);
        const uint8_t* b = seg->bytes.data();
        EXPECT_EQ(tsPid(b), kPidPat);
        EXPECT_EQ(tsPid(b + kTsPacket), s.framer.pmtPid());
        // The first video packet starts a key frame; 50 frames begin in it.
        int videoStarts = 0;
        bool firstKey = false;
        for (size_t at = 0; at < seg->bytes.size(); at += kTsPacket) {
            const uint8_t* p = b + at;
            if (tsPid(p) == s.framer.videoPid() && tsPayloadStart(p)) {
                if (videoStarts++ == 0)
                    firstKey = tsRandomAccess(p);
            }
        }
        EXPECT_TRUE(firstKey);
        EXPECT_EQ(videoStarts, 50);
        EXPECT_EQ(seg->etag, "\"" + uri.substr(0, uri.size() - 3) + "\"");
    }
}

TEST(LiveRelayHls, TheWindowKeepsTheNewestAndForgetsTheRest) {
    Segmented s(2000, 3);
    s.play(6.1);
    const std::vector<std::string> early = s.uris();
    ASSERT_EQ(early.size(), 3u);
    s.play(4);
    const std::string playlist = s.hls.playlist();
    const std::vector<std::string> now = s.uris();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(tag(playlist, "#EXT-X-MEDIA-SEQUENCE"), 2u);
    // Gone from the window: no longer served; still in it: served.
    EXPECT_FALSE(s.hls.segment(early[0]));
    EXPECT_FALSE(s.hls.segment(early[1]));
    EXPECT_TRUE(s.hls.segment(early[2]));
    EXPECT_EQ(now[0], early[2]);
    const HlsSegmenter::Figures f = s.hls.figures();
    EXPECT_EQ(f.segments, 3u);
    EXPECT_EQ(f.made, 5u);
}

TEST(LiveRelayHls, OnlyTheSegmenterUrisOfItsOwnEpochAreFound) {
    Segmented s(2000, 6);
    Segmented other(2000, 6);
    s.play(7);
    other.play(7);
    const std::string uri = s.uris().at(0);
    const std::string epoch = uri.substr(0, uri.find('-'));
    EXPECT_NE(other.uris().at(0), uri) << "two streams made anew share segment URIs";
    for (const std::string& bad : {epoch + "-00.ts", epoch + "-0", epoch + "-+0.ts", epoch + "-99.ts",
                                   epoch + "-18446744073709551616.ts", std::string("x-0.ts"), other.uris().at(0)})
        EXPECT_FALSE(s.hls.segment(bad)) << bad;
}

TEST(LiveRelayHls, APublisherChangeEndsTheSegmentAndMarksADiscontinuity) {
    Segmented s(2000, 4);
    s.play(4.5); // two whole segments and half of the next
    s.publisherLeft();
    std::string playlist = s.hls.playlist();
    ASSERT_EQ(durations(playlist).size(), 3u);
    EXPECT_NEAR(durations(playlist).back(), 0.52, 0.05) << "the last segment ends with its last frame";
    EXPECT_EQ(count(playlist, "#EXT-X-DISCONTINUITY\n"), 0);
    s.play(4.5); // the next publisher: the generator goes on, a key frame after half a second
    playlist = s.hls.playlist();
    EXPECT_EQ(count(playlist, "#EXT-X-DISCONTINUITY\n"), 1);
    EXPECT_EQ(tag(playlist, "#EXT-X-DISCONTINUITY-SEQUENCE"), 0u);
    // The tag stands before the first segment of the new publisher.
    const size_t mark = playlist.find("#EXT-X-DISCONTINUITY\n");
    EXPECT_EQ(playlist.find("#EXTINF", mark), mark + 21);
    s.play(12); // the discontinuity slides out of the window
    playlist = s.hls.playlist();
    EXPECT_EQ(count(playlist, "#EXT-X-DISCONTINUITY\n"), 0);
    EXPECT_EQ(tag(playlist, "#EXT-X-DISCONTINUITY-SEQUENCE"), 1u);
}

TEST(LiveRelayHls, ThePlaylistCarriesASuffixIntoEverySegmentUri) {
    Segmented s(2000, 6);
    s.play(5);
    EXPECT_EQ(s.hls.playlist(), "") << "players start three segments from the end: no playlist of two";
    s.play(2);
    const std::string playlist = s.hls.playlist("?key=abc");
    EXPECT_EQ(count(playlist, ".ts?key=abc\n"), 3);
    EXPECT_EQ(playlist.compare(0, 8, "#EXTM3U\n"), 0);
}

TEST(LiveRelayHls, TheFiguresTellTheVideoFormatAndBitrate) {
    Segmented s(2000, 2);
    s.play(5);
    const HlsSegmenter::Figures f = s.hls.figures();
    EXPECT_EQ(f.format.codec, "h264");
    EXPECT_EQ(f.format.width, 256u);
    EXPECT_EQ(f.format.height, 144u);
    EXPECT_NEAR(static_cast<double>(f.bitrate), 2e6, 0.2e6);
    EXPECT_EQ(f.bytes, s.hls.segment(s.uris()[0])->bytes.size() + s.hls.segment(s.uris()[1])->bytes.size());
}
