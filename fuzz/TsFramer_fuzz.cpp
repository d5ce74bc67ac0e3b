// The relay's transport stream framer with its PAT/PMT reader, fed a stream
// split at arbitrary points. Frames must nest and hold whole packets.
#include "FuzzSupport.h"
#include "TsSections.h"

#include "TsFramer.h"
#include "TsPacket.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace LiveRelay;
using QuorixFuzz::broken;

namespace {

class CheckingSink : public TsFrameSink {
public:
    void beginFrame(bool) override {
        if (m_open)
            broken("frame begun inside a frame", "");
        m_open = true;
    }
    void addPacket(const uint8_t* packet) override {
        if (!m_open)
            broken("packet outside a frame", "");
        if (packet[0] != kTsSync || tsPid(packet) == kPidNull)
            broken("packet passed on without sync or as null packet", "");
        ++m_packets;
    }
    void endFrame() override {
        if (!m_open)
            broken("frame ended twice", "");
        m_open = false;
    }
    uint64_t packets() const { return m_packets; }

private:
    bool m_open = false;
    uint64_t m_packets = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    CheckingSink sink;
    TsFramer framer(sink);
    // A finish costs a pass over every PID's state: a few per input are
    // enough to cover streams that end and start again.
    int finishes = 3;
    while (in.remaining_bytes() > 0) {
        const uint8_t action = in.ConsumeIntegral<uint8_t>();
        if (action == 0xFE) {
            framer.endFrame();
        } else if (action == 0xFF && finishes > 0) {
            --finishes;
            framer.finish();
            if (framer.videoPid() != -1)
                broken("video PID kept after finish", "");
        } else if (action >= 0xF0) {
            std::vector<uint8_t> packet = in.ConsumeBytes<uint8_t>(kTsPacket);
            packet.resize(kTsPacket);
            QuorixFuzz::sealSection(packet.data());
            framer.feed(packet.data(), packet.size());
        } else {
            const std::vector<uint8_t> piece = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 1024));
            framer.feed(piece.data(), piece.size());
        }
    }
    framer.finish();
    if (framer.stats().packets != sink.packets())
        broken("packet count differs from what was passed on", "");
    return 0;
}
