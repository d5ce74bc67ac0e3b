#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace PlatformTest {

// Sends everything written to `fd` (standard output or error) into a
// temporary file while alive, so a test can read back what was written there.
class FdCapture {
public:
    explicit FdCapture(int fd) : m_fd(fd) {
        char path[] = "/tmp/quorix_fdcapture_XXXXXX";
        m_file = mkstemp(path);
        unlink(path);
        flushStdio();
        m_saved = dup(m_fd);
        dup2(m_file, m_fd);
    }
    ~FdCapture() {
        flushStdio();
        dup2(m_saved, m_fd);
        close(m_saved);
        close(m_file);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    std::string text() const {
        flushStdio();
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(m_file, buf, sizeof buf, at)) > 0; at += n)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    static void flushStdio() {
        std::fflush(stdout);
        std::fflush(stderr);
    }

    int m_fd;
    int m_file = -1;
    int m_saved = -1;
};

} // namespace PlatformTest
