#pragma once

#include "ClosingHandler.h"
#include "Stream.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace LiveRelay {

// The relay's streams by name. A publisher's arrival makes its stream (up to
// a bound on their number); a viewer only finds streams that exist. When the
// last publisher of a stream has left, the stream waits the grace period for
// one to come back (its viewers stay), and is then closed: taken out of the
// table, and every listener told so that it lets its viewers go.
//
// Lock order: the registry's lock alone; listeners are called without it.
class StreamRegistry : public ClosingHandler {
public:
    using Listener = std::function<void(const std::shared_ptr<Stream>&)>;

    StreamRegistry(size_t maxStreams, std::chrono::milliseconds grace, const StreamSettings& settings);
    ~StreamRegistry() override;

    // Called with a stream just made / just closed. Before start().
    void onOpen(Listener listener) { m_onOpen.push_back(std::move(listener)); }
    void onClose(Listener listener) { m_onClose.push_back(std::move(listener)); }

    // Starts the grace timer; false (reported) when it cannot.
    bool start();
    // Stops the timer and forgets every stream (their holders keep theirs).
    void stop();

    // A publisher of `name` arrives: its stream, made when new. Null, with
    // the reason in `why`, when the name is not valid or the table is full.
    std::shared_ptr<Stream> publish(const std::string& name, std::string& why);
    // That publisher left (after its input's finish()).
    void unpublish(const std::shared_ptr<Stream>& stream);
    // The stream of that name, or null when nobody publishes it.
    std::shared_ptr<Stream> find(const std::string& name);
    std::vector<std::shared_ptr<Stream>> streams();

    int64_t handle_timeout(long timer) override;

private:
    const size_t m_max;
    const std::chrono::milliseconds m_grace;
    const StreamSettings m_settings;
    std::vector<Listener> m_onOpen, m_onClose;
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Stream>> m_streams;
    long m_timer = -1;
};

} // namespace LiveRelay
