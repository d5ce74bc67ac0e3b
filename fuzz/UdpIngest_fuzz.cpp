// The UDP ingest path: datagrams as a publisher sends them, through the
// relay's input (framer and feed) into a media buffer, with the ends of
// stream a source reports in between.
#include "FuzzSupport.h"
#include "TsSections.h"

#include "RelayInput.h"
#include "TsPacket.h"

#include <Quorix/CMediaBuffer.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

using namespace LiveRelay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorixFuzz::quietLogs();
    FuzzedDataProvider in(data, size);
    Darazad::Quorix::CMediaBuffer buffer;
    RelayInput input(buffer, 2000, 6);
    // A finish costs a pass over every PID's state: a few per input are
    // enough to cover streams that end and start again.
    int finishes = 3;
    while (in.remaining_bytes() > 0) {
        const uint8_t action = in.ConsumeIntegral<uint8_t>();
        if (action == 0xFF && finishes > 0) {
            --finishes;
            input.finish();
            continue;
        }
        if (action == 0xFE) {
            input.endFrame();
            continue;
        }
        // A datagram; most carry whole packets, some are cut or padded.
        const size_t packets = action % 8;
        std::vector<uint8_t> datagram = in.ConsumeBytes<uint8_t>(packets * kTsPacket + (action >= 0xC0 ? action % 37 : 0));
        if (action & 0x08) {
            for (size_t at = 0; at + kTsPacket <= datagram.size(); at += kTsPacket)
                QuorixFuzz::sealSection(&datagram[at]);
        }
        if (!datagram.empty())
            input.feed(datagram.data(), datagram.size());
    }
    input.finish();
    input.describe();
    buffer.Clear();
    return 0;
}
