/*
 * Runs an external program under `timeout` and lets a test feed its input, poll what it printed
 * and collect its exit status. Start leaves behind the pid, the write end of the input pipe and
 * the path of a temporary output file, and the other methods work on those three. Wait and Kill
 * both reap the child and then set m_pid to -1, so that a later call neither signals nor waits for
 * a pid the system may have given to another process.
 */
#include "support/ChildProcess.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QuorixTest {

ChildProcess::~ChildProcess() {
    Kill();
    if (!m_out_path.empty())
        unlink(m_out_path.c_str());
}

bool ChildProcess::Start(const std::vector<std::string>& argv, int lifetime_s) {
    char tmpl[] = "/tmp/quorix-child-XXXXXX";
    const int out = mkostemp(tmpl, O_CLOEXEC);
    if (out < 0)
        return false;
    m_out_path = tmpl;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out);
        return false;
    }
    std::vector<std::string> args = {"timeout", "-s", "KILL", std::to_string(lifetime_s)};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
    // The pointers lead into the strings of `args`, so that vector must not change before the
    // spawn.
    for (std::string& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the copies, so the program keeps only 0, 1 and 2 of these. The
    // write end closes at exec, which lets CloseInput deliver end of input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    // A process group of its own: Kill reaches `timeout` and the program.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, "timeout", &fa, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out);
    if (r != 0) {
        close(in[1]);
        return false;
    }
    m_pid = pid;
    m_stdin = in[1];
    return true;
}

bool ChildProcess::Write(const std::string& text) { return m_stdin >= 0 && WriteAll(m_stdin, text.data(), text.size()); }

void ChildProcess::CloseInput() {
    if (m_stdin >= 0)
        close(m_stdin);
    m_stdin = -1;
}

std::string ChildProcess::Output() const {
    std::ifstream in(m_out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ChildProcess::WaitOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return Output().find(text) != std::string::npos; }, timeout);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_pid < 0)
        return m_status;
    const bool ended = waitUntil(
        [&] {
            int st = 0;
            const pid_t r = waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) {
                // Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives
                // 137.
                m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                m_pid = -1;
                return true;
            }
            return false;
        },
        timeout);
    return ended ? m_status : -1;
}

void ChildProcess::Kill() {
    CloseInput();
    if (m_pid < 0)
        return;
    // The negative pid addresses the whole group, whose id equals the child's pid because Start
    // asked for group 0.
    kill(-m_pid, SIGKILL);
    int st = 0;
    waitpid(m_pid, &st, 0);
    m_pid = -1;
}

unsigned short FreeLoopbackPort() {
    unsigned short port = 0;
    const int fd = ListenLoopback(port, 1);
    if (fd >= 0)
        close(fd);
    return port;
}

} // namespace QuorixTest
