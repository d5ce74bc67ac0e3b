// Guide step 11: diagnostics. The library's log, and the "qrx" console
// command that shows the version, the threads and what each handler has
// registered.
//
//   diagnostics   run a few "qrx" commands and print what they log
#include <Quorix/Quorix.h>

#include <Darazad/Component/Console.h>
#include <Darazad/Ostra/Log.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
namespace Ostra = Darazad::Ostra;

namespace {

// A handler with a registered socket, so that the dumps show something.
class Listener : public CNetHandler {
public:
    bool Open() {
        CSockAddrIPv4 loopback("127.0.0.1", 0);
        return m_acceptor.Open(loopback) == 0 && RegisterSock(m_acceptor, MASK_READ, 0) == 0;
    }
    void Stop() {
        RemoveSock(m_acceptor);
        Close();
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    CSockAcceptor m_acceptor;
};

// A line reads "2027-01-05 10:00:00.123 [Info] Class::Function:123 message".
std::string message_of(const std::string& line) {
    const size_t level_end = line.find("] ");
    const size_t function_end = level_end == std::string::npos ? level_end : line.find(' ', level_end + 2);
    return function_end == std::string::npos ? line : line.substr(function_end + 1);
}

} // namespace

int main() {
    // [diagnostics-log]
    // Every line of the library passes the level filter and then the sink:
    // the default sink is standard error; a program may take the lines.
    std::mutex mutex;
    std::vector<std::string> lines;
    Ostra::setLogLevel(Ostra::LOG_INFO); // 1 Fatal ... 6 Debug
    Ostra::setLogSink([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    // [diagnostics-log]
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    auto* listener = new Listener;
    listener->Open();

    // [diagnostics-qrx]
    // The public pool's daemon registers "qrx" with the process's console
    // shortly after the start; an application passes operator input to it
    // (the live relay reads it from standard input).
    Darazad::Component::IConsole* console = Darazad::Component::getLocalConsole();
    for (int waited = 0; !console->hasCmd("qrx") && waited < 10000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const char* command : {"qrx -v", "qrx -thd", "qrx -dump -obj", "qrx -man mask 3"}) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.clear();
        }
        console->runLine(command);
        std::lock_guard<std::mutex> lock(mutex);
        std::printf("$ %s\n", command);
        for (const std::string& line : lines)
            std::printf("  %s", message_of(line).c_str());
    }
    console->release();
    // [diagnostics-qrx]

    listener->Stop();
    CNetThread::DestroyThreadPool();
    Ostra::setLogSink(nullptr); // back to standard error
    return 0;
}
