/*
 * Paints a synthetic 4:2:0 picture in place, one frame per draw(), and tells which macroblocks the
 * moving box touched. draw() derives the box position from a frame counter that runs on across
 * groups, repaints the whole picture with the bars and then puts the box on top. changed() tests a
 * macroblock against the current and the previous box, so it answers for the latest draw() only.
 */
#include "TestPicture.h"

namespace LiveRelay {

namespace {

constexpr int kBoxMbs = 2; // the box is 2x2 macroblocks

// 75% colour bars in studio range: white, yellow, cyan, green, magenta, red,
// blue, black.
struct Yuv {
    uint8_t y, cb, cr;
};
constexpr Yuv kBars[] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                         {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr int kBarCount = sizeof(kBars) / sizeof(kBars[0]);

} // namespace

TestPicture::TestPicture(int mbWidth, int mbHeight) {
    m_pic.mbWidth = mbWidth;
    m_pic.mbHeight = mbHeight;
    m_pic.y.resize(static_cast<size_t>(m_pic.width()) * m_pic.height());
    // Chroma is halved both ways: 256x144 luma gives 36864 samples, and 9216 in each chroma plane.
    m_pic.cb.resize(m_pic.y.size() / 4);
    m_pic.cr.resize(m_pic.y.size() / 4);
}

const Picture& TestPicture::draw(uint64_t group, uint64_t index) {
    m_prev = m_box;
    m_box = boxAt(m_frame++);
    drawBars(group);
    drawBox(m_box);
    // The bars shift at index 0, so the old group's last box is no reference; changed() then
    // covers just the current box.
    if (index == 0)
        m_prev = m_box;
    return m_pic;
}

bool TestPicture::changed(int mbx, int mby) const {
    return inBox(m_box, mbx, mby) || inBox(m_prev, mbx, mby);
}

// The box bounces between the left and right edges and moves down a row of
// macroblocks at every bounce.
TestPicture::Box TestPicture::boxAt(uint64_t frame) const {
    // mbWidth must exceed kBoxMbs, or the division below is by zero. With 16x9 macroblocks span is
    // 14: frame 13 gives x 13, y 0; frame 14 starts pass 1 at x 14, y 1; frame 15 gives x 13.
    const uint64_t span = static_cast<uint64_t>(m_pic.mbWidth - kBoxMbs);
    const uint64_t pass = frame / span;
    const uint64_t step = frame % span;
    const int x = static_cast<int>(pass % 2 == 0 ? step : span - step);
    const int y = static_cast<int>(pass % static_cast<uint64_t>(m_pic.mbHeight - kBoxMbs + 1));
    return Box{x, y};
}

bool TestPicture::inBox(const Box& b, int mbx, int mby) const {
    return mbx >= b.x && mbx < b.x + kBoxMbs && mby >= b.y && mby < b.y + kBoxMbs;
}

void TestPicture::drawBars(uint64_t group) {
    const int w = m_pic.width(), h = m_pic.height();
    const int barWidth = w / kBarCount;
    for (int x = 0; x < w; ++x) {
        // Adding the group rotates the colours: in group 1 the leftmost bar is yellow.
        const Yuv& c = kBars[(static_cast<uint64_t>(x / barWidth) + group) % kBarCount];
        for (int y = 0; y < h; ++y)
            m_pic.y[static_cast<size_t>(y) * w + x] = c.y;
        if (x % 2 == 0) {
            for (int y = 0; y < h / 2; ++y) {
                m_pic.cb[static_cast<size_t>(y) * (w / 2) + x / 2] = c.cb;
                m_pic.cr[static_cast<size_t>(y) * (w / 2) + x / 2] = c.cr;
            }
        }
    }
}

// A light square with a dark frame, neutral in colour.
void TestPicture::drawBox(const Box& b) {
    const int w = m_pic.width();
    const int size = kBoxMbs * 16;
    const int x0 = b.x * 16, y0 = b.y * 16;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const bool edge = x < 3 || y < 3 || x >= size - 3 || y >= size - 3;
            m_pic.y[static_cast<size_t>(y0 + y) * w + x0 + x] = edge ? 16 : 235;
        }
    }
    for (int y = 0; y < size / 2; ++y) {
        for (int x = 0; x < size / 2; ++x) {
            const size_t at = static_cast<size_t>(y0 / 2 + y) * (w / 2) + x0 / 2 + x;
            m_pic.cb[at] = 128;
            m_pic.cr[at] = 128;
        }
    }
}

} // namespace LiveRelay
