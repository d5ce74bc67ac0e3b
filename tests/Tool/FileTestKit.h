#pragma once

#include <Quorix/CDefaultStorDev.h>
#include <Quorix/CNFile.h>
#include <Quorix/CNStorDev_IF.h>
#include <Quorix/Types.h>

#include "support/PoolFixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QuorixTest {

// Contents and behaviour of a MemDevice, owned by the test so that it
// outlives the device (which the file deletes at its close).
struct MemStore {
    std::mutex m;
    std::condition_variable cv;
    std::string data;
    std::vector<std::pair<int64_t, uint32_t>> writes; // (offset, length) of each Write
    bool closed = false;
    bool gate_open = true;       // a closed gate holds every Write until opened
    int64_t fail_after = -1;     // a Write beyond this many bytes in all fails
    bool write_zero = false;     // Write returns 0
    bool fail_read = false;      // Read returns -1
    bool need_aio = true;
    int write_calls = 0;
    int64_t written = 0;

    void OpenGate() {
        std::lock_guard<std::mutex> l(m);
        gate_open = true;
        cv.notify_all();
    }
    bool WaitClosed(int ms = 20000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return closed; });
    }
    std::string Data() {
        std::lock_guard<std::mutex> l(m);
        return data;
    }
};

// An in-memory device over a MemStore.
class MemDevice : public Darazad::Quorix::CNStorDev_IF {
public:
    explicit MemDevice(MemStore& store) : m_store(store) {}

    int Open(const char* path, const char* mode) override { return path && mode ? 0 : -1; }
    void Close() override {
        {
            std::lock_guard<std::mutex> l(m_store.m);
            m_store.closed = true;
            m_store.cv.notify_all();
        }
        delete this;
    }
    int Write(const char* data, uint32_t len) override {
        std::unique_lock<std::mutex> l(m_store.m);
        // Bounded: a gate left shut fails the test instead of hanging it.
        m_store.cv.wait_for(l, std::chrono::seconds(20), [&] { return m_store.gate_open; });
        ++m_store.write_calls;
        if (m_store.write_zero)
            return 0;
        if (m_store.fail_after >= 0 && m_store.written + len > m_store.fail_after)
            return -1;
        if (m_store.data.size() < static_cast<size_t>(m_pos) + len)
            m_store.data.resize(static_cast<size_t>(m_pos) + len);
        memcpy(&m_store.data[static_cast<size_t>(m_pos)], data, len);
        m_store.writes.emplace_back(m_pos, len);
        m_pos += len;
        m_store.written += len;
        return static_cast<int>(len);
    }
    int Read(char* buf, uint32_t len) override {
        std::lock_guard<std::mutex> l(m_store.m);
        if (m_store.fail_read)
            return -1;
        if (m_pos >= static_cast<int64_t>(m_store.data.size()))
            return 0;
        const size_t n = std::min<size_t>(len, m_store.data.size() - static_cast<size_t>(m_pos));
        memcpy(buf, m_store.data.data() + m_pos, n);
        m_pos += static_cast<int64_t>(n);
        return static_cast<int>(n);
    }
    int Seek(int64_t offset, int whence) override {
        if (whence != 0 && whence != 1)
            return -1;
        m_pos = whence == 0 ? offset : m_pos + offset;
        return 0;
    }
    int Stat(Darazad::Quorix::NFile_Info* info) override {
        std::lock_guard<std::mutex> l(m_store.m);
        memset(info, 0, sizeof *info);
        info->m_create_time = 1;
        info->m_size = static_cast<int64_t>(m_store.data.size());
        return 0;
    }
    bool NeedAIO() override { return m_store.need_aio; }

private:
    MemStore& m_store;
    int64_t m_pos = 0;
};

// The default device, telling a latch when the file has closed it.
class WatchedDevice : public Darazad::Quorix::CDefaultStorDev {
public:
    explicit WatchedDevice(Latch& closed) : m_closed(closed) {}
    void Close() override {
        Latch& l = m_closed;
        CDefaultStorDev::Close(); // deletes this
        l.CountDown();
    }

private:
    Latch& m_closed;
};

// Receives a file's messages and lets the test wait for them.
class FileReceiver : public TestHandler {
public:
    explicit FileReceiver(Latch* closed) : TestHandler(0, closed) {
        onMessage = [this](long, unsigned int type, long) {
            std::lock_guard<std::mutex> l(m_mutex);
            m_types.push_back(type);
            m_cv.notify_all();
            return 0;
        };
    }
    // Waits until `n` messages of `type` arrived in all.
    bool WaitFor(unsigned int type, size_t n = 1, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return count_locked(type) >= n; });
    }
    // As WaitFor, false as soon as an error message (8) beyond `errors` came.
    bool WaitUnlessError(unsigned int type, size_t n, size_t errors, int ms = 20000) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait_for(l, std::chrono::milliseconds(ms),
                      [&] { return count_locked(type) >= n || count_locked(Darazad::Quorix::MSG_FILE_ERROR) > errors; });
        return count_locked(type) >= n && count_locked(Darazad::Quorix::MSG_FILE_ERROR) == errors;
    }
    size_t Count(unsigned int type) {
        std::lock_guard<std::mutex> l(m_mutex);
        return count_locked(type);
    }
    std::vector<unsigned int> Types() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_types;
    }

private:
    size_t count_locked(unsigned int type) const {
        size_t n = 0;
        for (unsigned int t : m_types)
            n += t == type;
        return n;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<unsigned int> m_types;
};

// Reads the file to its end through `rx`'s messages; false on an error or
// when a message does not come.
inline bool ReadAll(Darazad::Quorix::CNFile* f, FileReceiver& rx, std::string& out, uint32_t chunk = 65536) {
    std::vector<char> buf(chunk);
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        const size_t ready = rx.Count(Darazad::Quorix::MSG_FILE_DATA_READY);
        const size_t errors = rx.Count(Darazad::Quorix::MSG_FILE_ERROR);
        bool eof = false;
        const int n = f->Read(buf.data(), chunk, eof);
        if (n < 0)
            return false;
        out.append(buf.data(), static_cast<size_t>(n));
        if (eof)
            return true;
        if (n == 0 && !rx.WaitUnlessError(Darazad::Quorix::MSG_FILE_DATA_READY, ready + 1, errors))
            return false;
    }
    return false;
}

// Writes all of `data`, waiting for message 6 after each short Write; false
// on an error or when the message does not come.
inline bool WriteAll(Darazad::Quorix::CNFile* f, FileReceiver& rx, const std::string& data, uint32_t chunk = 1u << 20) {
    size_t off = 0;
    while (off < data.size()) {
        const size_t ready = rx.Count(Darazad::Quorix::MSG_FILE_SPACE_READY);
        const size_t errors = rx.Count(Darazad::Quorix::MSG_FILE_ERROR);
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - off));
        const int n = f->Write(data.data() + off, len);
        if (n < 0)
            return false;
        off += static_cast<size_t>(n);
        if (static_cast<uint32_t>(n) < len &&
            !rx.WaitUnlessError(Darazad::Quorix::MSG_FILE_SPACE_READY, ready + 1, errors))
            return false;
    }
    return true;
}

// Bytes with a pattern that shows misplaced blocks.
inline std::string Pattern(size_t n, unsigned int seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

inline bool WriteWholeFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f)
        return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

} // namespace QuorixTest
