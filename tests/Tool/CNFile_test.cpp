/*
 * Exercises CNFile against real files in a temporary directory and against in-memory devices whose
 * gate, failures and kind each test sets. A receiver handler collects the files' messages, and the
 * tests wait on its counts: with file threads, a Read or Write that cannot go on gives 0 and a
 * message follows when it can. Closing is asynchronous there too, so a test waits for the device
 * to close before it compares the final contents. Two tests cover the direct mode, where calls
 * reach the device at once and no ready message is sent.
 */
#include <Quorix/CNFile.h>

#include "Tool/FileTestKit.h"

#include "support/LogCapture.h"
#include "support/PoolFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Darazad::Quorix;
using QuorixTest::FileReceiver;
using QuorixTest::Latch;
using QuorixTest::LogCapture;
using QuorixTest::MemDevice;
using QuorixTest::MemStore;
using QuorixTest::Pattern;
using QuorixTest::ReadAll;
using QuorixTest::TempDir;
using QuorixTest::WatchedDevice;
using QuorixTest::WriteAll;

namespace {

// The unit in which buffered files take and write data here. The expected counts derive from it:
// four buffers hold 4 * 131072 = 524288 bytes.
constexpr uint32_t kBuf = 131072;

// A pool with file threads, a temporary directory and a receiver for the
// files' messages.
class FileTest : public QuorixTest::PoolFixture {
protected:
    explicit FileTest(bool file_threads = true) : PoolFixture(2, file_threads) {}
    // The receiver is created after the base SetUp, and TearDown closes it and waits for it before
    // the base TearDown, so it lives wholly within the pool's run.
    void SetUp() override {
        PoolFixture::SetUp();
        ASSERT_TRUE(dir.ok());
        rx = new FileReceiver(&rx_closed);
    }
    void TearDown() override {
        rx->Close();
        // The handler signals rx_closed, a member of this fixture, so the wait must end before the
        // fixture is destroyed.
        EXPECT_TRUE(rx_closed.Wait());
        PoolFixture::TearDown();
    }

    TempDir dir;
    Latch rx_closed;
    FileReceiver* rx = nullptr;
};

// The same fixture on a pool without file threads, which makes every CNFile opened here work
// directly on its device.
class DirectFileTest : public FileTest {
protected:
    DirectFileTest() : FileTest(false) {}
};

// Gives -1 when stat fails, so a missing file is told apart from an empty one, whose size is 0.
off_t size_on_disk(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

TEST_F(FileTest, OpenRefusesBadReceiversMissingFilesAndLongPaths) {
    LogCapture log;
    const std::string existing = dir.file("a");
    ASSERT_TRUE(QuorixTest::WriteWholeFile(existing, "x"));
    // Padded by what the directory path leaves of 300, so the whole path passes 255 characters
    // whatever the length of the temporary directory's name, as long as that is below 300.
    const std::string longName = dir.file(std::string(300 - dir.path().size(), 'n'));
    struct Case {
        const char* what;
        long receiver;
        std::string path;
        const char* mode;
        const char* line;
    } cases[] = {
        {"receiver 5", 5, existing, "rb", "Invalid receiver id: recvr_id:5"},
        {"receiver 0", 0, existing, "rb", "Invalid receiver id: recvr_id:0"},
        {"missing file", rx->GetID(), dir.file("missing"), "rb", "open file failed! path:"},
        {"path beyond 255 characters", rx->GetID(), longName, "wb", "open file failed! path too long"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a line logged by an earlier one cannot satisfy this check.
        log.clear();
        EXPECT_EQ(nullptr, CNFile::Open(c.receiver, c.path.c_str(), c.mode)) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
    // The long path was not cut into another name.
    EXPECT_EQ(-1, size_on_disk(longName.substr(0, 255)));

    // A given device belongs to the file: closed also when Open fails.
    MemStore store;
    EXPECT_EQ(nullptr, CNFile::Open(5, "mem", "rb", new MemDevice(store)));
    EXPECT_TRUE(store.closed);
}

TEST_F(FileTest, SequentialReadsReadAheadAndEndAtEof) {
    // 307200 bytes are two full buffers of 131072 and 45056 bytes more, so reading has to move on
    // through several read-aheads.
    const std::string data = Pattern(300 * 1024);
    const std::string path = dir.file("in");
    ASSERT_TRUE(QuorixTest::WriteWholeFile(path, data));
    CNFile* f = CNFile::Open(rx->GetID(), path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char first[100];
    // Starts as true so that the check below proves Read itself cleared it.
    bool eof = true;
    EXPECT_EQ(0, f->Read(first, sizeof first, eof)) << "the first read only starts the read-ahead";
    EXPECT_FALSE(eof);
    ASSERT_TRUE(rx->WaitFor(MSG_FILE_DATA_READY));
    std::string got;
    ASSERT_TRUE(ReadAll(f, *rx, got, 50000));
    EXPECT_TRUE(got == data) << "read " << got.size() << " of " << data.size() << " bytes";
    // At the end every further read says end of file.
    std::string more;
    ASSERT_TRUE(ReadAll(f, *rx, more));
    EXPECT_TRUE(more.empty());
    NFile_Info info;
    ASSERT_EQ(0, f->Stat(&info));
    EXPECT_EQ(static_cast<int64_t>(data.size()), info.m_size);
    EXPECT_EQ(path, info.m_path);
    f->Close();
    EXPECT_EQ(0u, rx->Count(MSG_FILE_ERROR));
}

TEST_F(FileTest, LargeWriteIsAcceptedAndWrittenInFileOrderBeforeTheDeviceCloses) {
    MemStore store;
    CNFile* f = CNFile::Open(rx->GetID(), "mem", "wb", new MemDevice(store));
    ASSERT_NE(nullptr, f);
    const std::string data = Pattern(200 * 1024);
    EXPECT_EQ(static_cast<int>(data.size()), f->Write(data.data(), static_cast<uint32_t>(data.size())));
    f->Close();
    ASSERT_TRUE(store.WaitClosed());
    // Data() is not used here; the fields are read directly, so the test takes the store's mutex
    // itself.
    std::lock_guard<std::mutex> l(store.m);
    EXPECT_TRUE(store.data == data);
    // 204800 bytes fill one buffer of 131072 and leave 73728, hence exactly two device writes, at
    // offsets 0 and 131072.
    ASSERT_EQ(2u, store.writes.size());
    EXPECT_EQ(std::make_pair(int64_t{0}, kBuf), store.writes[0]);
    EXPECT_EQ(std::make_pair(int64_t{kBuf}, static_cast<uint32_t>(data.size() - kBuf)), store.writes[1]);
}

TEST_F(FileTest, BufferCountBoundsWhatAWriteTakesAndCloseWritesAllOfIt) {
    // The third number is how many buffers one Write can fill. A zero in either argument gives 4,
    // so {0, 3} takes 524288 bytes and not three buffers' worth. A size of 65536 does not shrink
    // the buffers: {65536, 8} still takes 8 * 131072 = 1048576 bytes.
    struct Case {
        uint32_t size, count, expected;
    } cases[] = {{65536, 8, 8}, {0, 0, 4}, {kBuf, 0, 4}, {0, 3, 4}, {kBuf, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SetBufferSize(" << c.size << ", " << c.count << ")");
        MemStore store;
        store.gate_open = false; // the device takes nothing yet
        CNFile* f = CNFile::Open(rx->GetID(), "mem", "wb", new MemDevice(store));
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(0, f->SetBufferSize(c.size, c.count));
        // Sixteen buffers of data are twice the largest count in the table, so Write is cut short
        // in every case. With the gate shut no buffer comes free meanwhile, which makes the
        // accepted amount exact.
        const std::string data = Pattern(16 * kBuf, c.count + 7);
        const int taken = f->Write(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(static_cast<int>(c.expected * kBuf), taken);
        EXPECT_EQ(0, f->Write(data.data(), 10)) << "waits for message 6";
        // Closed right after the short write: every accepted byte still
        // reaches the device before it closes.
        f->Close();
        // Opened only after Close, so at the time of the call the accepted bytes are still
        // unwritten and the file has to outlive it to deliver them.
        store.OpenGate();
        ASSERT_TRUE(store.WaitClosed());
        EXPECT_TRUE(store.Data() == data.substr(0, static_cast<size_t>(taken)));
    }
}

TEST_F(FileTest, SpaceReadyFollowsAShortWrite) {
    MemStore store;
    store.gate_open = false;
    CNFile* f = CNFile::Open(rx->GetID(), "mem", "wb", new MemDevice(store));
    ASSERT_NE(nullptr, f);
    const std::string data = Pattern(20 * kBuf);
    const int taken = f->Write(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(static_cast<int>(4 * kBuf), taken);
    store.OpenGate();
    ASSERT_TRUE(rx->WaitFor(MSG_FILE_SPACE_READY));
    // Sixteen buffers, 2097152 bytes, remain after the first four. They go on from the accepted
    // count; any other offset would repeat or skip bytes in the final comparison.
    ASSERT_TRUE(WriteAll(f, *rx, data.substr(static_cast<size_t>(taken))));
    f->Close();
    ASSERT_TRUE(store.WaitClosed());
    EXPECT_TRUE(store.Data() == data);
}

TEST_F(FileTest, SeekInBufferedMode) {
    const std::string data = Pattern(3 * kBuf + 77);
    const std::string path = dir.file("seek");
    ASSERT_TRUE(QuorixTest::WriteWholeFile(path, data));
    Latch closed;
    CNFile* f = CNFile::Open(rx->GetID(), path.c_str(), "rb+", new WatchedDevice(closed));
    ASSERT_NE(nullptr, f);

    // Forward from the current position, then back to an absolute one.
    EXPECT_EQ(0, f->Seek(10, 1));
    // The second argument is the origin: 0 the start, 1 the current position, 2 the end. Here 10 +
    // 131067 = 131077, which is the kBuf + 5 compared below.
    EXPECT_EQ(0, f->Seek(kBuf - 5, 1));
    std::string got;
    char buf[20];
    bool eof = false;
    for (int tries = 0; got.size() < sizeof buf && tries < 10; ++tries) {
        // Counted before the Read: a message that arrives between the Read and the wait then still
        // satisfies ready + 1 instead of being missed.
        const size_t ready = rx->Count(MSG_FILE_DATA_READY);
        // Asks only for what is still lacking, so the pieces add up to exactly 20 bytes. The limit
        // of 10 tries keeps a file that never delivers from looping for ever.
        const int n = f->Read(buf, static_cast<uint32_t>(sizeof buf - got.size()), eof);
        ASSERT_GE(n, 0);
        got.append(buf, static_cast<size_t>(n));
        if (got.size() < sizeof buf) {
            ASSERT_TRUE(rx->WaitFor(MSG_FILE_DATA_READY, ready + 1));
        }
    }
    EXPECT_EQ(data.substr(kBuf + 5, sizeof buf), got) << "a read across two buffers";

    // From the end: the next write appends instead of overwriting the start.
    EXPECT_EQ(0, f->Seek(0, 2));
    EXPECT_EQ(4, f->Write("tail", 4));
    // The end already includes the four bytes just written, so this lands on "il" and turns "tail"
    // into "taTL".
    EXPECT_EQ(0, f->Seek(-2, 2));
    EXPECT_EQ(2, f->Write("TL", 2));
    EXPECT_EQ(-1, f->Seek(-1, 0)) << "before the start";
    // The file now has 393297 bytes; going back 393298 from the end gives -1, a single byte before
    // the start.
    EXPECT_EQ(-1, f->Seek(-static_cast<int64_t>(data.size()) - 5, 2));
    f->Close();
    ASSERT_TRUE(closed.Wait());
    EXPECT_TRUE(QuorixTest::ReadWholeFile(path) == data + "taTL");
}

TEST_F(FileTest, SetBufferSizeWritesUnwrittenBytesBeforeChangingBuffers) {
    MemStore store;
    CNFile* f = CNFile::Open(rx->GetID(), "mem", "wb", new MemDevice(store));
    ASSERT_NE(nullptr, f);
    const std::string data = Pattern(1000);
    ASSERT_EQ(1000, f->Write(data.data(), 1000)); // stays in a buffer
    // Refused while the 1000 bytes are unwritten. The refused call sets their writing going, and
    // the message awaited next tells when another try makes sense.
    EXPECT_EQ(-1, f->SetBufferSize(kBuf, 8));
    ASSERT_TRUE(rx->WaitFor(MSG_FILE_SPACE_READY));
    EXPECT_TRUE(store.Data() == data);
    // The pass that sent the message may still be ending: -1 until it has
    // (each refusal asks for one more message).
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return f->SetBufferSize(kBuf, 8) == 0; }));
    EXPECT_EQ(0, f->SetBufferSize(kBuf, 8)) << "same count: nothing changes";
    ASSERT_EQ(1000, f->Write(data.data(), 1000));
    f->Close();
    ASSERT_TRUE(store.WaitClosed());
    // The second block follows the first, so changing the buffers kept the write position at 1000.
    EXPECT_TRUE(store.Data() == data + data);
}

TEST_F(FileTest, NullBuffersAndZeroLengthsSendMessage8) {
    MemStore store;
    CNFile* f = CNFile::Open(rx->GetID(), "mem", "rb", new MemDevice(store));
    ASSERT_NE(nullptr, f);
    char buf[4];
    bool eof = false;
    EXPECT_EQ(0, f->Read(nullptr, 4, eof));
    EXPECT_EQ(0, f->Read(buf, 0, eof));
    EXPECT_EQ(0, f->Write(nullptr, 4));
    EXPECT_EQ(0, f->Write(buf, 0));
    // One message for each of the four calls above. They give 0 just like a call that has to wait,
    // so it is message 8 that tells the two apart.
    EXPECT_TRUE(rx->WaitFor(MSG_FILE_ERROR, 4));
    EXPECT_EQ(-1, f->Stat(nullptr));
    f->Close();
    ASSERT_TRUE(store.WaitClosed());
}

TEST_F(FileTest, DeviceFailuresReachTheReceiverAndEndTheFilesIO) {
    // The first limit is 5 * 131072 / 2 = 327680, in the middle of the third buffer, so that case
    // fails after some data was accepted. The last case has no error limit; its device takes no
    // bytes instead.
    struct Case {
        const char* what;
        int64_t fail_after;
        bool write_zero;
    } cases[] = {
        {"fails half-way", 5 * kBuf / 2, false},
        {"fails at once", 0, false},
        {"writes nothing", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemStore store;
        store.fail_after = c.fail_after;
        store.write_zero = c.write_zero;
        CNFile* f = CNFile::Open(rx->GetID(), "mem", "wb", new MemDevice(store));
        ASSERT_NE(nullptr, f);
        // The receiver serves all three cases and its counts add up, so each case waits for one
        // more than it found.
        const size_t errors = rx->Count(MSG_FILE_ERROR);
        const std::string data = Pattern(12 * kBuf);
        // Twelve buffers are three times what the file holds by default, so the data cannot all be
        // accepted before the failure shows.
        EXPECT_FALSE(WriteAll(f, *rx, data)) << "no call reports the lost bytes as written";
        ASSERT_TRUE(rx->WaitFor(MSG_FILE_ERROR, errors + 1));
        EXPECT_EQ(-1, f->Write(data.data(), 10));
        char buf[10];
        bool eof = false;
        EXPECT_EQ(-1, f->Read(buf, 10, eof));
        EXPECT_EQ(-1, f->Seek(0, 0));
        // The file still closes: nothing spins on the failed device.
        f->Close();
        ASSERT_TRUE(store.WaitClosed());
        std::lock_guard<std::mutex> l(store.m);
        EXPECT_LE(store.write_calls, 4) << "the device is not tried again and again";
        // Compares only as much as the device received. An empty store passes as well, since
        // comparing zero characters gives 0.
        EXPECT_TRUE(data.compare(0, store.data.size(), store.data) == 0) << "what was written is right";
    }
    EXPECT_EQ(3u, rx->Count(MSG_FILE_ERROR)) << "one message 8 per failed file";
}

TEST_F(FileTest, AFailedReadAheadReportsMessage8) {
    MemStore store;
    store.data = Pattern(1000);
    store.fail_read = true;
    CNFile* f = CNFile::Open(rx->GetID(), "mem", "rb", new MemDevice(store));
    ASSERT_NE(nullptr, f);
    char buf[100];
    bool eof = false;
    // Gives 0 although the device is set to fail: the error happens in the read-ahead, arrives as
    // message 8, and only later calls give -1.
    EXPECT_EQ(0, f->Read(buf, sizeof buf, eof));
    ASSERT_TRUE(rx->WaitFor(MSG_FILE_ERROR));
    EXPECT_EQ(-1, f->Read(buf, sizeof buf, eof));
    EXPECT_EQ(0u, rx->Count(MSG_FILE_DATA_READY));
    f->Close();
    ASSERT_TRUE(store.WaitClosed());
}

TEST_F(FileTest, ADeviceWithoutAsynchronousIOIsUsedDirectly) {
    MemStore store;
    // Switches this one file to direct calls although the pool has file threads.
    store.need_aio = false;
    store.data = Pattern(5000);
    CNFile* f = CNFile::Open(rx->GetID(), "mem", "rb+", new MemDevice(store));
    ASSERT_NE(nullptr, f);
    char buf[6000];
    bool eof = false;
    // All 5000 bytes and the end of file come from one call, where a buffered file would first
    // give 0 and send a message.
    EXPECT_EQ(5000, f->Read(buf, sizeof buf, eof));
    EXPECT_TRUE(eof);
    // Needed because the read left the position at 5000; without it "abc" would be appended.
    EXPECT_EQ(0, f->Seek(0, 0));
    EXPECT_EQ(3, f->Write("abc", 3));
    EXPECT_EQ("abc", store.Data().substr(0, 3)) << "written at once";
    f->Close();
    EXPECT_TRUE(store.closed) << "closed at once";
    EXPECT_EQ(0u, rx->Count(MSG_FILE_DATA_READY));
}

TEST_F(DirectFileTest, WithoutFileThreadsTheFileReadsAndWritesTheDeviceAtOnce) {
    const std::string data = Pattern(2 * kBuf + 3);
    const std::string path = dir.file("direct");
    ASSERT_TRUE(QuorixTest::WriteWholeFile(path, data));
    CNFile* f = CNFile::Open(rx->GetID(), path.c_str(), "rb+");
    ASSERT_NE(nullptr, f);
    // Ten bytes longer than the file, so the read comes up short and has to report the end of
    // file.
    std::string buf(data.size() + 10, '\0');
    bool eof = false;
    EXPECT_EQ(static_cast<int>(data.size()), f->Read(&buf[0], static_cast<uint32_t>(buf.size()), eof));
    EXPECT_TRUE(eof);
    EXPECT_TRUE(buf.compare(0, data.size(), data) == 0);

    EXPECT_EQ(-1, f->Seek(0, 2)) << "the default device refuses seeks from the end";
    EXPECT_EQ(0, f->Seek(10, 0));
    EXPECT_EQ(0, f->Seek(5, 1));
    EXPECT_EQ(2, f->Read(&buf[0], 2, eof));
    // The two seeks add up: 10 from the start and 5 onwards make offset 15.
    EXPECT_EQ(data.substr(15, 2), buf.substr(0, 2));
    EXPECT_EQ(0, f->Seek(0, 0));
    EXPECT_EQ(4, f->Write("WXYZ", 4));
    // Read from disk before Close, which shows that no buffer holds the bytes back.
    EXPECT_EQ("WXYZ", QuorixTest::ReadWholeFile(path).substr(0, 4)) << "on the device at once";
    f->Close();
    EXPECT_EQ(0u, rx->Count(MSG_FILE_DATA_READY));
    EXPECT_EQ(0u, rx->Count(MSG_FILE_SPACE_READY));
}

TEST_F(FileTest, ReadsAndWritesOfOneFileSeeEachOther) {
    std::string data = Pattern(3 * kBuf + 5);
    const std::string path = dir.file("rw");
    ASSERT_TRUE(QuorixTest::WriteWholeFile(path, data));
    Latch closed;
    CNFile* f = CNFile::Open(rx->GetID(), path.c_str(), "rb+", new WatchedDevice(closed));
    ASSERT_NE(nullptr, f);
    char buf[10];
    bool eof = false;
    EXPECT_EQ(0, f->Read(buf, sizeof buf, eof)); // a read-ahead is on its way
    // A write meanwhile goes into the buffer once it is filled, not under it.
    ASSERT_TRUE(WriteAll(f, *rx, "XYZ"));
    // The string is kept as a model of the file and gets the same changes, so it can be compared
    // both with what the file reads back and with what ends up on disk.
    data.replace(0, 3, "XYZ");
    // Past the old end: the buffer is written before the read-ahead that
    // covers the same bytes reads them.
    ASSERT_EQ(0, f->Seek(0, 2));
    ASSERT_TRUE(WriteAll(f, *rx, "tail"));
    data += "tail";
    ASSERT_EQ(0, f->Seek(0, 0));
    std::string got;
    ASSERT_TRUE(ReadAll(f, *rx, got, 70000));
    EXPECT_TRUE(got == data) << "read " << got.size() << " bytes";
    f->Close();
    ASSERT_TRUE(closed.Wait());
    // The first comparison could be met from buffers alone; this one shows that the bytes also
    // reached the disk.
    EXPECT_TRUE(QuorixTest::ReadWholeFile(path) == data);
}
