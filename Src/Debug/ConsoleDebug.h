#pragma once

namespace Darazad {
namespace Quorix {

// The "qrx" console command.
class ConsoleDebug {
public:
    // Obtains the console component and registers "qrx" (once per process).
    // True once the component was obtained, even when the registration was
    // refused (that is logged).
    static bool InitConsoleDebug();
    static void RegisterConsoleDebugCmd();
    // argv holds the arguments after "qrx".
    static int OnConsole(int argc, char** argv);
    static void Usage();
    static void Version();
};

} // namespace Quorix
} // namespace Darazad
