// The "qrx" console command as an operator types it: a line of text split
// into words by the console and handed to the command, with the library
// running (its thread pool and the command registered).
#include "FuzzSupport.h"

#include "Core/CDebugControl.h"
#include "Debug/ConsoleDebug.h"

#include <Darazad/Component/Console.h>
#include <Quorix/CNetThread.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Darazad::Quorix;

namespace {

Darazad::Component::IConsole* g_console = nullptr;
int g_default_level = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuorixFuzz::quietLogs();
    if (CNetThread::CreateThreadPool(1, false) != 0 || !ConsoleDebug::InitConsoleDebug())
        std::abort();
    g_console = Darazad::Component::getLocalConsole();
    g_console->setOutput([](const std::string&) {});
    g_default_level = CDebugControl::OutputLevel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = "qrx " + std::string(reinterpret_cast<const char*>(data), size);
    g_console->runLine(line.c_str());
    // Each run starts from the settings an operator finds.
    CDebugControl::ResetTrace();
    CDebugControl::SetOutputLevel(g_default_level);
    return 0;
}
