#include "Stream.h"

namespace LiveRelay {

namespace {
// Retries viewers whose sockets were full between frames.
constexpr uint64_t kAutoSendMs = 100;
} // namespace

Stream::Stream(std::string name, uint64_t gopCacheBytes)
    : m_name(std::move(name)), m_instant(gopCacheBytes > 0), m_input(m_buffer) {
    m_buffer.SetKeyFrameCache(gopCacheBytes);
    m_buffer.EnableAutoSend(kAutoSendMs);
}

Stream::~Stream() {
    // Nobody is left to watch: the held frames go with the cache, so the
    // buffer ends holding nothing but its empty frame.
    m_buffer.SetKeyFrameCache(0);
    m_buffer.DisableAutoSend();
}

double Stream::uptimeSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_created).count();
}

} // namespace LiveRelay
