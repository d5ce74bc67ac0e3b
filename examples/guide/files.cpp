// Guide step 8: reading and writing files with CNFile, from a handler that
// never waits for the disk.
//
//   files SRC DST   copy SRC to DST
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace Darazad::Quorix;

namespace {

Guide::LiveSet g_live;

// What main() reads once the copier is gone.
struct Outcome {
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> copied{0};
};

// [files-copier]
// Read() and Write() only copy to and from the file's buffers; the file
// threads fill and empty them. A short Read() is followed by
// MSG_FILE_DATA_READY, a short Write() by MSG_FILE_SPACE_READY: the copier
// goes on when one comes. Messages may arrive on two workers at once, so
// the steps run under a lock.
class Copier : public CNetHandler {
public:
    explicit Copier(Outcome& outcome) : m_outcome(outcome), m_buf(256 * 1024) { g_live.Add(GetID()); }

    bool Start(const char* from, const char* to) {
        m_src = CNFile::Open(GetID(), from, "rb"); // messages of both files come here
        m_dst = CNFile::Open(GetID(), to, "wb");
        if (m_src && m_dst) {
            pump();
            return true;
        }
        m_outcome.failed = true;
        finish_locked();
        return false;
    }
    int handle_message(long, unsigned int type, long) override {
        if (type == MSG_FILE_ERROR)
            m_outcome.failed = true;
        pump();
        return 0;
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    ~Copier() override { g_live.Remove(GetID()); }

    void pump() {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_finished && !m_outcome.failed) {
            while (m_off < m_len) { // write what was read
                const int n = m_dst->Write(m_buf.data() + m_off, static_cast<uint32_t>(m_len - m_off));
                if (n < 0)
                    m_outcome.failed = true;
                if (n <= 0)
                    break;
                m_off += static_cast<size_t>(n);
                m_outcome.copied += static_cast<uint64_t>(n);
            }
            if (m_outcome.failed || m_off < m_len)
                break; // MSG_FILE_SPACE_READY follows
            if (m_eof)
                break;
            const int n = m_src->Read(m_buf.data(), static_cast<uint32_t>(m_buf.size()), m_eof);
            if (n < 0)
                m_outcome.failed = true;
            m_len = n > 0 ? static_cast<size_t>(n) : 0;
            m_off = 0;
            if (n == 0 && !m_eof)
                return; // MSG_FILE_DATA_READY follows
        }
        if (m_outcome.failed || (m_eof && m_off == m_len))
            finish_locked();
    }
    // Close() writes every accepted byte before the file closes its device.
    void finish_locked() {
        if (m_finished)
            return;
        m_finished = true;
        if (m_src)
            m_src->Close();
        if (m_dst)
            m_dst->Close();
        Close();
    }

    std::mutex m_mutex;
    Outcome& m_outcome;
    CNFile* m_src = nullptr;
    CNFile* m_dst = nullptr;
    std::vector<char> m_buf;
    size_t m_len = 0, m_off = 0;
    bool m_eof = false, m_finished = false;
};
// [files-copier]

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: files SRC DST\n");
        return 2;
    }
    // [files-main]
    if (CNetThread::CreateThreadPool(2, true) != 0) // true: the file threads
        return 1;
    Outcome outcome;
    (new Copier(outcome))->Start(argv[1], argv[2]);
    const bool done = g_live.WaitForEmpty(std::chrono::seconds(60));
    CNetThread::DestroyThreadPool();
    // [files-main]
    std::printf("files: %llu bytes copied%s\n", static_cast<unsigned long long>(outcome.copied.load()),
                outcome.failed ? ", FAILED" : "");
    return done && !outcome.failed ? 0 : 1;
}
