#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace LiveRelay {

// The body of an HTTP response sent with Transfer-Encoding: chunked, taken
// back apart as its bytes arrive (split anywhere): each chunk's data goes to
// the callback. The last chunk (size 0) and its trailer end the body; a size
// that is no hex number, or a line too long, fails it.
class ChunkedDecoder {
public:
    enum class State { Body, Ended, Failed };

    // `data(const uint8_t*, size_t)` gets the chunks' bytes.
    template <class Data>
    State feed(const uint8_t* bytes, size_t len, Data data) {
        size_t at = 0;
        while (at < len && m_result == State::Body) {
            if (m_step == Step::Data) {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(m_left, len - at));
                data(bytes + at, take);
                at += take;
                m_left -= take;
                if (m_left == 0)
                    m_step = Step::DataEnd;
                continue;
            }
            line(static_cast<char>(bytes[at++]));
        }
        return m_result;
    }

private:
    enum class Step { Size, Data, DataEnd, Trailer };

    // One byte of a line outside the data: a chunk's size line, the line
    // end after its data, or the trailer.
    void line(char c);

    Step m_step = Step::Size;
    State m_result = State::Body;
    std::string m_line;
    uint64_t m_left = 0;
};

} // namespace LiveRelay
