/*
 * Copies a file of patterned bytes through two CNFile objects and checks that the copy is
 * identical. One handler opens both files, sends itself a start message and then runs a single
 * loop that empties its buffer into the destination before it reads more. The loop leaves when a
 * call gives 0, and the next message to the handler enters it again at the saved offset. The test
 * thread waits on latches, first for the end of the loop and then for the destination device to
 * close, before it reads the copy back.
 */
#include <Quorix/CNFile.h>

#include "Tool/FileTestKit.h"

#include "support/PoolFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::Latch;
using QuorixTest::Pattern;
using QuorixTest::TempDir;
using QuorixTest::WatchedDevice;

namespace {

constexpr unsigned int kStart = 100;

// Copies one file to another from its own handler callbacks, as a reactor
// application does: every step runs on a worker thread and never waits for
// the disk; it goes on when message 6 or 7 comes.
class Copier : public QuorixTest::TestHandler {
public:
    Copier(Latch* closed, Latch& done) : TestHandler(0, closed), m_done(done), m_buf(300000) {
        onMessage = [this](long, unsigned int type, long) {
            if (type == MSG_FILE_ERROR)
                m_failed = true;
            pump();
            return 0;
        };
    }
    bool Start(const std::string& from, const std::string& to, Latch& dst_closed) {
        m_src = CNFile::Open(GetID(), from.c_str(), "rb");
        m_dst = CNFile::Open(GetID(), to.c_str(), "wb", new WatchedDevice(dst_closed));
        if (!m_src || !m_dst)
            return false;
        // Sent after both pointers are set, so the loop this message starts finds both files open.
        Notify(GetID(), kStart, 0);
        return true;
    }
    bool Failed() const { return m_failed; }

private:
    void pump() {
        // Held for a whole pass, so the buffer, the offsets and the end flags belong to one pass
        // at a time.
        std::lock_guard<std::mutex> l(m_mutex);
        // Messages can still arrive after finish(); both files are closed by then and must not be
        // used again.
        if (m_finished)
            return;
        for (;;) {
            if (m_failed)
                return finish();
            // Unwritten bytes go first because Read fills m_buf from its start again. If 300000
            // bytes were read and Write took 262144, the next pass offers the remaining 37856.
            while (m_off < m_len) {
                const int n = m_dst->Write(m_buf.data() + m_off, static_cast<uint32_t>(m_len - m_off));
                if (n < 0) {
                    m_failed = true;
                    return finish();
                }
                if (n == 0)
                    return; // message 6 follows
                m_off += static_cast<size_t>(n);
            }
            // Tested only once the buffer is drained: the Read that sets m_eof may also deliver
            // the last bytes.
            if (m_eof)
                return finish();
            const int n = m_src->Read(m_buf.data(), static_cast<uint32_t>(m_buf.size()), m_eof);
            if (n < 0) {
                m_failed = true;
                return finish();
            }
            m_len = static_cast<size_t>(n);
            m_off = 0;
            // With m_eof set, 0 bytes are no reason to wait: the loop goes round once more and
            // finishes, as it does for an empty file.
            if (n == 0 && !m_eof)
                return; // message 7 follows
        }
    }
    void finish() {
        m_finished = true;
        m_src->Close();
        m_dst->Close();
        // Comes last, since the waiting test thread then reads Failed() and closes the copier.
        m_done.CountDown();
    }

    Latch& m_done;
    std::mutex m_mutex;
    std::vector<char> m_buf;
    size_t m_len = 0, m_off = 0;
    bool m_eof = false;
    bool m_finished = false;
    // Atomic because the message callback and Failed() use it without holding m_mutex.
    std::atomic<bool> m_failed{false};
    CNFile* m_src = nullptr;
    CNFile* m_dst = nullptr;
};

class FileCopyTest : public QuorixTest::PoolFixture {
protected:
    FileCopyTest() : PoolFixture(2, true) {}

    // Copies `data` through two CNFiles; true when the copy is byte-exact.
    void CopyAndCompare(const std::string& data) {
        ASSERT_TRUE(dir.ok());
        const std::string from = dir.file("from"), to = dir.file("to");
        ASSERT_TRUE(QuorixTest::WriteWholeFile(from, data));
        Latch done, closed, dst_closed;
        auto* copier = new Copier(&closed, done);
        ASSERT_TRUE(copier->Start(from, to, dst_closed));
        ASSERT_TRUE(done.Wait(120000));
        // The end of the loop is not enough: accepted bytes may still be on their way until the
        // device closes.
        ASSERT_TRUE(dst_closed.Wait(120000));
        EXPECT_FALSE(copier->Failed());
        copier->Close();
        EXPECT_TRUE(closed.Wait());
        const std::string copy = QuorixTest::ReadWholeFile(to);
        EXPECT_EQ(data.size(), copy.size());
        EXPECT_TRUE(copy == data) << "the copy differs";
    }

    TempDir dir;
};

bool thread_sanitized() {
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

} // namespace

TEST_F(FileCopyTest, CopiesAreByteExact) {
    // One byte below, at and above 131072, then 524305 bytes, which is more than the copier's
    // buffer of 300000 and so needs several reads.
    const size_t sizes[] = {0, 1, 131071, 131072, 131073, 4 * 131072 + 17};
    for (size_t size : sizes) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        CopyAndCompare(Pattern(size, static_cast<unsigned int>(size)));
    }
}

TEST_F(FileCopyTest, CopiesALargeFileByteExact) {
    // 300 MiB: a few seconds in the plain and address-sanitizer builds, too
    // slow under the thread sanitizer, where the copies above cover the same
    // paths.
    if (thread_sanitized())
        GTEST_SKIP() << "not under the thread sanitizer";
    CopyAndCompare(Pattern(300u << 20, 3));
}
