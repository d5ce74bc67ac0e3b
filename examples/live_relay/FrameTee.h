#pragma once

#include "TsFramer.h"

namespace LiveRelay {

// Hands every frame to two sinks, the first one first.
class FrameTee : public TsFrameSink {
public:
    FrameTee(TsFrameSink& first, TsFrameSink& second) : m_first(first), m_second(second) {}

    void beginFrame(bool key) override {
        m_first.beginFrame(key);
        m_second.beginFrame(key);
    }
    void addPacket(const uint8_t* packet) override {
        m_first.addPacket(packet);
        m_second.addPacket(packet);
    }
    void endFrame() override {
        m_first.endFrame();
        m_second.endFrame();
    }

private:
    TsFrameSink& m_first;
    TsFrameSink& m_second;
};

} // namespace LiveRelay
