#pragma once

#include <Darazad/Component/Component.h>

#include <functional>
#include <istream>
#include <string>

namespace Darazad {
namespace Component {

// The in-process console: commands registered by name with a help text, run
// from lines of text. All "Local" instances share one command table, so a
// command registered by the library is seen by the application and back.
// There is no network port.
class OSTRA_EXPORT IConsole : public IComponent {
public:
    // argv holds the arguments after the command name.
    using Handler = std::function<int(int argc, char** argv)>;

    // False when the name is empty, taken or the handler is empty.
    virtual bool registerCmd(Handler handler, const char* name, const char* help) = 0;
    virtual bool unregisterCmd(const char* name) = 0;
    // True when a command of that name is registered.
    virtual bool hasCmd(const char* name) const = 0;

    // Splits a line at blanks and runs the command it names. Returns the
    // handler's result, or -1 for an empty line or an unknown command (which
    // prints a short message). "help" lists the commands with their help text.
    virtual int runLine(const char* line) = 0;

    // Reads lines from `in` and runs each until end of input or a line "quit".
    // Returns the number of lines run.
    virtual int runStream(std::istream& in) = 0;

    // Where the console writes its own messages (unknown command, help list);
    // standard output by default, an empty function restores it.
    virtual void setOutput(std::function<void(const std::string&)> out) = 0;
};

// The process's "Console"/"Local" instance; release it when done.
OSTRA_EXPORT IConsole* getLocalConsole();

} // namespace Component
} // namespace Darazad
