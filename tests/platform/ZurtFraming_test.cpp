// Reading length-framed messages from a stream that hands out its bytes in
// arbitrary pieces: what a non-blocking receive sees when a message arrives
// in several segments.
#include "Zurt/ZurtFraming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Darazad::Zurt;
using namespace Darazad::Zurt::detail;

namespace {

// Takes the header from frame_header itself, so the tests do not depend on how the length is laid
// out in bytes.
std::string framed(const std::string& message) {
    unsigned char header[kFrameHeader];
    frame_header(static_cast<uint32_t>(message.size()), header);
    return std::string(reinterpret_cast<char*>(header), kFrameHeader) + message;
}

// Each read takes at most the next step's bytes; a step of 0 is "nothing
// now" (-1), and once the steps are used up the stream has ended.
class ScriptedStream {
public:
    ScriptedStream(std::string bytes, std::vector<int> steps) : m_bytes(std::move(bytes)), m_steps(std::move(steps)) {}
    // Plays the receive call for read_message: a positive result is a number of bytes, 0 is the
    // end of the stream and -1 is nothing for now.
    int operator()(char* dst, int n) {
        if (m_next == m_steps.size() || m_at == m_bytes.size())
            return 0;
        // One read uses up a whole step however little it asks for: a step of 4096 is gone even if
        // only the header was wanted. That is why the scripts below list 4096 several times.
        const int step = m_steps[m_next++];
        if (step == 0)
            return -1;
        const int take = std::min({n, step, static_cast<int>(m_bytes.size() - m_at)});
        std::copy(m_bytes.data() + m_at, m_bytes.data() + m_at + take, dst);
        m_at += static_cast<size_t>(take);
        return take;
    }

private:
    std::string m_bytes;
    std::vector<int> m_steps;
    size_t m_next = 0;
    size_t m_at = 0;
};

} // namespace

TEST(ZurtFraming, MessagesArrivingInPiecesAreHandedOutWhole) {
    const std::string message = "a message of some length";
    const std::string bytes = framed(message) + framed("next");
    struct Case {
        const char* what;
        std::vector<int> steps;
    };
    // Both messages together take 4 + 24 + 4 + 4 = 36 bytes, so 200 steps of one byte are plenty.
    // In the third script, 4 bytes of header and 5 of the body arrive, then one read finds
    // nothing, and the rest follows.
    const Case cases[] = {
        {"all at once", {4096, 4096, 4096, 4096}},
        {"header in two pieces", {2, 2, 4096, 4096, 4096}},
        {"body cut, nothing, rest", {4, 5, 0, 4096, 4096, 4096}},
        {"byte by byte", std::vector<int>(200, 1)},
        {"nothing now inside the header", {1, 0, 3, 4096, 4096, 4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedStream stream(bytes, c.steps);
        Inbound in;
        std::vector<std::string> got;
        char buf[64];
        // The loop stops at the second message, before the stream's end is read, so Ended would be
        // a failure here. The limit of 500 calls keeps a reader that makes no progress from
        // looping for good.
        for (int calls = 0; calls < 500 && got.size() < 2; ++calls) {
            int len = 0;
            const FrameStep step = read_message(in, buf, sizeof buf, len, stream);
            ASSERT_NE(FrameStep::Ended, step);
            if (step == FrameStep::Complete) {
                // The state of a finished message is replaced afterwards, so that the next call
                // starts with a new header.
                got.emplace_back(buf, static_cast<size_t>(len));
                in = Inbound();
            } else {
                ASSERT_TRUE(step == FrameStep::Incomplete || step == FrameStep::ReadFailed);
            }
        }
        EXPECT_EQ((std::vector<std::string>{message, "next"}), got);
    }
}

TEST(ZurtFraming, WhatIsNoMessageOrDoesNotFitIsReportedAndKept) {
    char buf[16];
    int len = 0;
    {
        Inbound in;
        ScriptedStream stream(std::string(4, '\0') + "x", {4096});
        EXPECT_EQ(FrameStep::BadLength, read_message(in, buf, sizeof buf, len, stream)) << "length 0";
    }
    {
        unsigned char header[kFrameHeader];
        frame_header(static_cast<uint32_t>(kMaxMessage) + 1, header);
        Inbound in;
        ScriptedStream stream(std::string(reinterpret_cast<char*>(header), kFrameHeader), {4096});
        EXPECT_EQ(FrameStep::BadLength, read_message(in, buf, sizeof buf, len, stream)) << "above the limit";
    }
    {
        // Too large for this buffer: nothing of the body is taken, a larger
        // buffer gets the message.
        const std::string message(40, 'm');
        Inbound in;
        ScriptedStream stream(framed(message), {4096, 4096, 4096});
        // The body of 40 bytes does not fit into 16. Asking twice shows that the refusal changes
        // nothing, as the length already read stays in `in` for the call with the larger buffer.
        EXPECT_EQ(FrameStep::TooLarge, read_message(in, buf, sizeof buf, len, stream));
        EXPECT_EQ(FrameStep::TooLarge, read_message(in, buf, sizeof buf, len, stream));
        char big[64];
        ASSERT_EQ(FrameStep::Complete, read_message(in, big, sizeof big, len, stream));
        EXPECT_EQ(message, std::string(big, static_cast<size_t>(len)));
    }
    {
        Inbound in;
        // The frame has 4 + 9 = 13 bytes and the only step gives at most 6. The next read finds
        // the steps used up and returns 0, which in the middle of a message means Ended.
        ScriptedStream stream(framed("cut short"), {6});
        EXPECT_EQ(FrameStep::Incomplete, read_message(in, buf, sizeof buf, len, stream));
        EXPECT_EQ(FrameStep::Ended, read_message(in, buf, sizeof buf, len, stream)) << "stream ends inside the body";
    }
}
