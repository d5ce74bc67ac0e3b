#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace QuorixTest {

// A program run for a test (such as `openssl s_server`) with a bounded life:
// it runs under `timeout`, so it ends by itself after `lifetime_s` seconds
// even if the test dies, and the destructor kills it. Its standard input is
// a pipe the test writes to; standard output and error go to one file.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, int lifetime_s = 60);
    bool Write(const std::string& text);
    void CloseInput();
    // Everything it printed so far.
    std::string Output() const;
    // Waits until the output contains `text`.
    bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for the exit; its status, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Kill();

private:
    int m_pid = -1;
    int m_stdin = -1;
    std::string m_out_path;
    int m_status = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that
// take a port number).
unsigned short FreeLoopbackPort();

} // namespace QuorixTest
