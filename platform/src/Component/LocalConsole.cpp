/*
 * Keeps one process-wide table of named commands and runs them from lines of text. Each line is
 * split into words; the first picks the handler and the rest become its arguments. One mutex
 * guards the table and the current user name, and it is released before a handler runs or text is
 * printed, so both may call back into the console. References are counted, but reaching zero
 * destroys nothing, so registered commands outlast their users.
 */
#include "Component/LocalConsole.h"

#include <Darazad/Ostra/Error.h>
#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Darazad {
namespace Component {

using namespace Darazad::Ostra;

namespace {

const char* const kBlanks = " \t\r\n";

// Trailing blanks add no word: for "qrx  -thd\n" the last pass skips the newline, finds length 0
// and ends with "qrx" and "-thd".
std::vector<std::string> splitWords(const char* line) {
    std::vector<std::string> words;
    const char* p = line;
    while (*p) {
        p += std::strspn(p, kBlanks);
        size_t n = std::strcspn(p, kBlanks);
        if (n > 0)
            words.emplace_back(p, n);
        p += n;
    }
    return words;
}

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Built-in words that a registered command could never be reached under.
bool isReserved(const std::string& name) { return name == "help" || name == "quit"; }

// One call per message, so a message of whole lines stays together.
void writeStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

CLocalConsole& CLocalConsole::instance() {
    static auto* console = new CLocalConsole; // commands stay valid during static destruction
    return *console;
}

CLocalConsole* CLocalConsole::acquire() {
    m_refs.fetch_add(1, std::memory_order_acq_rel);
    return this;
}

void CLocalConsole::setAsCurrentUser(const char* user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_user = user ? user : "";
}

// The compare-exchange retries with the freshly read count and stops at 0, so an extra release is
// logged and never drives the count negative.
void CLocalConsole::release() {
    int refs = m_refs.load(std::memory_order_acquire);
    while (refs > 0 && !m_refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) {
    }
    if (refs <= 0)
        OSTRA_LOG(LOG_ERROR, "this:%p release without a reference\n", this);
}

bool CLocalConsole::registerCmd(Handler handler, const char* name, const char* help) {
    // strcspn() gives the index of the first blank or of the terminator, so "a b" stops at the
    // blank and is refused: runLine() looks up single words and could never match it.
    if (!handler || name == nullptr || *name == '\0' || name[std::strcspn(name, kBlanks)] != '\0' ||
        isReserved(name)) {
        setLastError(ERR_INVALID_ARGUMENT);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The owner is copied from the user name set at this moment; a later setAsCurrentUser() does
    // not relabel the command.
    Command cmd{std::make_shared<Handler>(std::move(handler)), help ? help : "", m_user};
    if (!m_commands.emplace(name, std::move(cmd)).second) {
        setLastError(ERR_ALREADY_EXISTS);
        return false;
    }
    return true;
}

bool CLocalConsole::unregisterCmd(const char* name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (name == nullptr || m_commands.erase(name) == 0) {
        setLastError(ERR_NOT_FOUND);
        return false;
    }
    return true;
}

bool CLocalConsole::hasCmd(const char* name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return name != nullptr && m_commands.count(name) != 0;
}

int CLocalConsole::runLine(const char* line) {
    std::vector<std::string> words = splitWords(line ? line : "");
    if (words.empty())
        return -1;
    if (words[0] == "help") {
        print(helpText());
        return 0;
    }
    // This shared copy keeps the handler alive while it runs, even if the command unregisters
    // itself.
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_commands.find(words[0]);
        if (it != m_commands.end())
            handler = it->second.handler;
    }
    if (!handler) {
        print("Unknown command: " + words[0] + ", type 'help' for the list\n");
        return -1;
    }
    // Run without the lock: a command may register or remove commands.
    std::vector<char*> argv;
    // The pointers refer to the strings in words, so a handler must copy any argument it needs
    // after returning.
    for (size_t i = 1; i < words.size(); ++i)
        argv.push_back(&words[i][0]);
    int argc = static_cast<int>(argv.size());
    // The closing null is not counted: "qrx -thd" gives argc 1.
    argv.push_back(nullptr);
    return (*handler)(argc, argv.data());
}

int CLocalConsole::runStream(std::istream& in) {
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::string command = trim(line);
        if (command.empty())
            continue;
        if (command == "quit")
            break;
        runLine(command.c_str());
        // Unknown and failing commands count too, since the result of runLine() is ignored; blank
        // lines and "quit" do not.
        ++count;
    }
    return count;
}

void CLocalConsole::setOutput(Output out) { m_output.set(std::move(out)); }

std::string CLocalConsole::helpText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t width = std::strlen("help");
    for (const auto& entry : m_commands)
        width = std::max(width, entry.first.size());
    std::string text = "Commands:\n";
    auto addLine = [&](const std::string& name, const std::string& help, const std::string& owner) {
        // Pads names to a common column: with width 4, "qrx" gets 3 spaces and "help" 2.
        text += "  " + name + std::string(width - name.size() + 2, ' ') + help;
        if (!owner.empty())
            text += " [" + owner + "]";
        text += '\n';
    };
    addLine("help", "list the commands", "");
    for (const auto& entry : m_commands)
        addLine(entry.first, entry.second.help, entry.second.owner);
    // Reserved like help: it ends the command input (runStream).
    addLine("quit", "stop", "");
    return text;
}

void CLocalConsole::print(const std::string& text) {
    // An output function that prints through the console again gets stdout.
    if (!m_output.call([&] { writeStdout(text); }, text))
        writeStdout(text);
}

IConsole* getLocalConsole() { return CLocalConsole::instance().acquire(); }

} // namespace Component
} // namespace Darazad
