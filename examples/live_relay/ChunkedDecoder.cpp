/*
 * Takes the bytes outside chunk data, gathers them into a line and changes step at each line feed;
 * feed() handles the Data step itself. The steps run Size, Data, DataEnd and back to Size, until a
 * zero size leads to Trailer, where the first empty line ends the body.
 */
#include "ChunkedDecoder.h"

namespace LiveRelay {

namespace {

constexpr size_t kMaxLine = 1024;

} // namespace

void ChunkedDecoder::line(char c) {
    if (c != '\n') {
        if (c != '\r')
            m_line += c;
        if (m_line.size() > kMaxLine)
            m_result = State::Failed;
        return;
    }
    const std::string text = std::move(m_line);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    m_line.clear();
    switch (m_step) {
    case Step::Size: {
        // Hex digits, then perhaps ";extension".
        uint64_t size = 0;
        size_t digits = 0;
        for (const char h : text) {
            const int v = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (v < 0)
                break;
            // Fifteen hex digits are 60 bits, so the shift cannot overflow; "1a" gives 1, then 16
            // + 10 = 26.
            if (++digits > 15) {
                m_result = State::Failed;
                return;
            }
            size = size << 4 | static_cast<uint64_t>(v);
        }
        if (digits == 0 || (digits < text.size() && text[digits] != ';' && text[digits] != ' ')) {
            m_result = State::Failed;
            return;
        }
        m_left = size;
        m_step = size == 0 ? Step::Trailer : Step::Data;
        return;
    }
    case Step::DataEnd:
        if (!text.empty())
            m_result = State::Failed;
        m_step = Step::Size;
        return;
    case Step::Trailer:
        if (text.empty())
            m_result = State::Ended;
        return;
    case Step::Data:
        return;
    }
}

} // namespace LiveRelay
