#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace LiveRelay {

// A picture in 4:2:0 planes, its size in whole 16x16 macroblocks.
struct Picture {
    int mbWidth = 0;
    int mbHeight = 0;
    std::vector<uint8_t> y, cb, cr;

    int width() const { return mbWidth * 16; }
    int height() const { return mbHeight * 16; }
};

// The moving test picture of the built-in source: colour bars that shift at
// every key frame and a box that crosses the picture, one macroblock per
// frame. Between key frames only the box moves, so a predicted frame needs
// to carry only the macroblocks the box left and entered.
class TestPicture {
public:
    TestPicture(int mbWidth, int mbHeight);

    // Draws frame `index` of group `group` (the key frame is index 0).
    const Picture& draw(uint64_t group, uint64_t index);
    // Whether a macroblock differs from the previous frame of the same
    // group; valid after draw().
    bool changed(int mbx, int mby) const;

private:
    struct Box {
        int x, y; // top-left macroblock
    };
    Box boxAt(uint64_t frame) const;
    bool inBox(const Box& b, int mbx, int mby) const;
    void drawBars(uint64_t group);
    void drawBox(const Box& b);

    Picture m_pic;
    uint64_t m_frame = 0; // frames drawn, the box's clock
    Box m_box{0, 0};
    Box m_prev{0, 0};
};

} // namespace LiveRelay
