#pragma once

#include <Darazad/Component/Console.h>

#include "Ostra/SerialCallback.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Darazad {
namespace Component {

// The one in-process console. Every "Local" instance handed out is this
// object; the references are counted, the object and its commands live for
// the process.
class CLocalConsole : public IConsole {
public:
    static CLocalConsole& instance();
    // Counts a new reference and returns the console.
    CLocalConsole* acquire();
    int references() const { return m_refs.load(std::memory_order_acquire); }

    void setAsCurrentUser(const char* user) override;
    void release() override;

    bool registerCmd(Handler handler, const char* name, const char* help) override;
    bool unregisterCmd(const char* name) override;
    bool hasCmd(const char* name) const override;
    int runLine(const char* line) override;
    int runStream(std::istream& in) override;
    void setOutput(std::function<void(const std::string&)> out) override;

private:
    using Output = std::function<void(const std::string&)>;

    struct Command {
        std::shared_ptr<Handler> handler; // shared so a running command survives its removal
        std::string help;
        std::string owner; // the current user when it was registered
    };

    CLocalConsole() = default;
    std::string helpText() const;
    void print(const std::string& text);

    mutable std::mutex m_mutex; // guards the commands and the current user
    std::map<std::string, Command> m_commands;
    std::string m_user;
    std::atomic<int> m_refs{0};
    Ostra::CSerialCallback<Output> m_output;
};

} // namespace Component
} // namespace Darazad
