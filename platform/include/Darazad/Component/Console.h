#pragma once

#include <Darazad/Component/Component.h>

#include <functional>
#include <istream>
#include <string>

namespace Darazad {
namespace Component {

/// The in-process console: commands registered by name with a help text,
/// run from lines of text.
///
/// All "Local" instances share one command table, so a command registered
/// by the library ("qrx") is seen by the application and back. There is no
/// network port. Thread-safe; a command runs on the thread that runs the line.
class OSTRA_EXPORT IConsole : public IComponent {
public:
    /// A command: @p argv holds the arguments after the command name.
    using Handler = std::function<int(int argc, char** argv)>;

    /// Registers a command.
    /// @param handler the command. @param name its name. @param help text for "help".
    /// @return false when the name is empty, taken or the handler is empty.
    virtual bool registerCmd(Handler handler, const char* name, const char* help) = 0;
    /// Removes a command. @param name its name. @return false when it was not registered.
    virtual bool unregisterCmd(const char* name) = 0;
    /// @param name a command name.
    /// @return true when a command of that name is registered.
    virtual bool hasCmd(const char* name) const = 0;

    /// Splits a line at blanks and runs the command it names; "help" lists
    /// the commands with their help text.
    /// @param line the command line, e.g. "qrx -thd".
    /// @return the handler's result, or -1 for an empty line or an unknown
    ///         command (which prints a short message).
    virtual int runLine(const char* line) = 0;

    /// Reads lines and runs each until end of input or a line "quit".
    /// @param in where the lines come from.
    /// @return the number of lines run.
    virtual int runStream(std::istream& in) = 0;

    /// Where the console writes its own messages (unknown command, help list).
    /// @param out the writer; an empty function restores standard output.
    virtual void setOutput(std::function<void(const std::string&)> out) = 0;
};

/// The process's "Console"/"Local" instance.
/// @return the instance; release() it when done.
OSTRA_EXPORT IConsole* getLocalConsole();

} // namespace Component
} // namespace Darazad
