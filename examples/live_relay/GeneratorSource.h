#pragma once

#include "Source.h"
#include "TsGenerator.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace LiveRelay {

class Stream;
class StreamRegistry;

// The built-in source: the generated test stream, frame by frame in real
// time, driven by a handler timer, published as "live" all along.
class GeneratorSource : public Source {
public:
    GeneratorSource(StreamRegistry& streams, uint64_t bitrate);

    bool start() override;
    void stop() override;
    std::string describe() const override;

    int64_t handle_timeout(long timer) override;

private:
    StreamRegistry& m_streams;
    std::shared_ptr<Stream> m_stream;
    const uint64_t m_bitrate;
    std::mutex m_lock; // timer expiries may overlap on two workers
    TsGenerator m_generator;
    std::chrono::steady_clock::time_point m_start;
    long m_timer = -1;
};

} // namespace LiveRelay
