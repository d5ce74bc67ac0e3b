// The transport adapter's message framing, read back through a stream that
// hands its bytes out in arbitrary pieces with "nothing now" in between.
// Two halves of the input: messages framed by the sending side, whose
// reading must give them back unchanged, and raw bytes taken as a stream.
#include "FuzzSupport.h"

#include "Zurt/ZurtFraming.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace Darazad::Zurt;
using namespace Darazad::Zurt::detail;
using QuorixFuzz::broken;

namespace {

// A non-blocking stream: each read takes at most the next piece size, and
// a piece size of 0 means nothing has arrived yet.
class PiecewiseStream {
public:
    PiecewiseStream(std::string bytes, std::vector<uint8_t> pieces)
        : m_bytes(std::move(bytes)), m_pieces(std::move(pieces)) {}

    static constexpr int kNothingNow = -1;

    int read(char* dst, int n) {
        if (m_at == m_bytes.size())
            return 0;
        const size_t piece = m_pieces.empty() ? 4096 : m_pieces[m_next++ % m_pieces.size()];
        if (piece == 0)
            return kNothingNow;
        const size_t take = std::min({static_cast<size_t>(n), piece, m_bytes.size() - m_at});
        std::copy(m_bytes.data() + m_at, m_bytes.data() + m_at + take, dst);
        m_at += take;
        return static_cast<int>(take);
    }
    bool drained() const { return m_at == m_bytes.size(); }

private:
    std::string m_bytes;
    std::vector<uint8_t> m_pieces;
    size_t m_at = 0;
    size_t m_next = 0;
};

// Reads messages until the stream ends or stops being a message stream.
std::vector<std::string> readAll(PiecewiseStream& stream, int bufLen, bool& clean) {
    std::vector<std::string> out;
    std::vector<char> buf(static_cast<size_t>(bufLen));
    Inbound in;
    clean = false;
    for (int calls = 0; calls < 100000; ++calls) {
        int got = -1;
        const FrameStep step =
            read_message(in, buf.data(), bufLen, got, [&](char* dst, int n) { return stream.read(dst, n); });
        switch (step) {
        case FrameStep::Complete:
            if (got <= 0 || got > bufLen)
                broken("complete message of impossible length", "");
            out.emplace_back(buf.data(), static_cast<size_t>(got));
            in = Inbound();
            break;
        case FrameStep::Ended:
            clean = in.header_have == 0;
            return out;
        case FrameStep::ReadFailed:
        case FrameStep::Incomplete:
            break; // try again, as a caller does on the next readiness
        case FrameStep::BadLength:
        case FrameStep::TooLarge:
            return out;
        }
    }
    broken("reading never ends", "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int bufLen = in.ConsumeIntegralInRange<int>(1, 4096);
    std::vector<uint8_t> pieces = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 16));
    if (!pieces.empty() && std::all_of(pieces.begin(), pieces.end(), [](uint8_t p) { return p == 0; }))
        pieces.back() = 1; // a stream that never gives anything is not a stream

    // Messages framed as the sending side does.
    std::vector<std::string> sent;
    std::string framed;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        std::string m = in.ConsumeRandomLengthString(bufLen);
        if (m.empty())
            continue;
        unsigned char header[kFrameHeader];
        frame_header(static_cast<uint32_t>(m.size()), header);
        framed.append(reinterpret_cast<char*>(header), kFrameHeader);
        framed += m;
        sent.push_back(std::move(m));
    }
    PiecewiseStream good(framed, pieces);
    bool clean = false;
    if (readAll(good, bufLen, clean) != sent || !clean || !good.drained())
        broken("framed messages do not read back", "");

    // Whatever else a peer may send.
    PiecewiseStream raw(in.ConsumeRemainingBytesAsString(), pieces);
    readAll(raw, bufLen, clean);
    return 0;
}
