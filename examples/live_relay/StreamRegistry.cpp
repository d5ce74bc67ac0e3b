/*
 * Keeps the table of named streams and closes those left without a publisher. publish() finds or
 * makes a stream and counts its publisher, unpublish() takes the count back and notes when it
 * reached zero, and the timer closes the stream once the grace period has passed. Each successful
 * publish() therefore needs exactly one unpublish(). Table and counts change under m_lock, while
 * listeners are called after it is released.
 */
#include "StreamRegistry.h"

#include "Say.h"
#include "StreamName.h"

namespace LiveRelay {

namespace {
// How often streams without a publisher are looked at.
constexpr int64_t kCheckUs = 100 * 1000;
} // namespace

StreamRegistry::StreamRegistry(size_t maxStreams, std::chrono::milliseconds grace, const StreamSettings& settings)
    : m_max(maxStreams), m_grace(grace), m_settings(settings) {}

StreamRegistry::~StreamRegistry() = default;

bool StreamRegistry::start() {
    m_timer = SetTimer(kCheckUs);
    if (m_timer == -1) {
        sayError("cannot start the timer of the stream table");
        return false;
    }
    return true;
}

void StreamRegistry::stop() {
    if (m_timer != -1)
        DestroyTimer(m_timer);
    closeAndWait();
    // The streams are swapped out so that those with no other holder are destroyed after the lock
    // is released. The close listeners are not called here.
    std::map<std::string, std::shared_ptr<Stream>> gone;
    {
        std::lock_guard<std::mutex> l(m_lock);
        gone.swap(m_streams);
    }
    for (auto& s : gone)
        s.second->m_closed = true;
}

std::shared_ptr<Stream> StreamRegistry::publish(const std::string& name, std::string& why) {
    if (!validStreamName(name)) {
        why = "not a stream name (1 to 64 of A-Z a-z 0-9 . _ -)";
        return nullptr;
    }
    std::shared_ptr<Stream> made;
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_streams.find(name);
        if (it == m_streams.end()) {
            // The bound applies to new names only: with a full table, a publisher of an existing
            // stream still gets in.
            if (m_streams.size() >= m_max) {
                why = "the relay has " + std::to_string(m_max) + " streams already (--max-streams)";
                return nullptr;
            }
            made = std::make_shared<Stream>(name, m_settings);
            it = m_streams.emplace(name, made).first;
        }
        s = it->second;
        // Counted under the same lock as the lookup, so the timer cannot close the stream in
        // between. A new stream's m_leftAt is not set yet and would look long expired.
        ++s->m_publishers;
    }
    if (made) {
        sayInfo("stream %s opened", name.c_str());
        for (const Listener& l : m_onOpen)
            l(made);
    }
    return s;
}

void StreamRegistry::unpublish(const std::shared_ptr<Stream>& stream) {
    std::lock_guard<std::mutex> l(m_lock);
    // Works on the stream rather than the table, so it may still be called after stop() has
    // emptied it.
    if (--stream->m_publishers == 0)
        stream->m_leftAt = std::chrono::steady_clock::now();
}

std::shared_ptr<Stream> StreamRegistry::find(const std::string& name) {
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_streams.find(name);
    return it == m_streams.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Stream>> StreamRegistry::streams() {
    // The caller gets a copy and can walk it without the lock; a stream in it may close meanwhile.
    std::lock_guard<std::mutex> l(m_lock);
    std::vector<std::shared_ptr<Stream>> all;
    for (auto& s : m_streams)
        all.push_back(s.second);
    return all;
}

int64_t StreamRegistry::handle_timeout(long) {
    std::vector<std::shared_ptr<Stream>> ended;
    {
        std::lock_guard<std::mutex> l(m_lock);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            Stream& s = *it->second;
            // Looked at every 100 ms, so a stream closes at the first check after its grace
            // period, not exactly at its end.
            if (s.m_publishers.load() == 0 && now - s.m_leftAt >= m_grace) {
                s.m_closed = true;
                // Holds the stream past its removal from the table, for the listeners below. A
                // publisher arriving now under that name gets a new stream.
                ended.push_back(it->second);
                it = m_streams.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& s : ended) {
        sayInfo("stream %s closed: no publisher for %lld ms", s->name().c_str(),
                static_cast<long long>(m_grace.count()));
        for (const Listener& l : m_onClose)
            l(s);
    }
    // Keeps the timer running, unlike the -1 that ends SrtIngest's recall timer.
    return 0;
}

} // namespace LiveRelay
