#pragma once

#include <Quorix/CNStorDev_IF.h>
#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>
#include <Quorix/NFile_Info.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

struct SNFileState;

// A file for reactor handlers: Read and Write only copy between the caller
// and a few 128 KiB buffers, which the file threads fill ahead of the reader
// and write behind the writer, so a reactor thread never waits for a disk.
// A call that cannot make progress returns short, and a message follows to
// the receiver named at Open (sender: the file's identifier, attach 0):
//   6 (MSG_FILE_SPACE_READY) buffers are free again after a short Write;
//   7 (MSG_FILE_DATA_READY)  data was read after an empty Read (or: try
//                            again, every buffer was busy);
//   8 (MSG_FILE_ERROR)       the device failed, or a call got a null buffer
//                            or a length of 0.
// After a device error every Read, Write and Seek returns -1: no call
// reports success for bytes that did not reach the device.
//
// Without file threads (CreateThreadPool(..., false)), or with a device whose
// NeedAIO() is false, the file is in direct mode: every call goes to the
// device at once.
//
// Calls may come from any thread and are serialised per file; the requests
// of one file run on the file threads one at a time, in the order they were
// posted. Close writes every accepted byte, then closes the device; the
// object deletes itself.
class QUORIX_EXPORT CNFile : public CNetHandler {
public:
    // `recvr_id` must be a handler identifier (negative). `mode` as a
    // buffered open takes it. A null device means a new CDefaultStorDev; a
    // given device is owned by the file from now on, also when Open fails.
    static CNFile* Open(long recvr_id, const char* path, const char* mode, CNStorDev_IF* device = nullptr);

    // Bytes copied now (0 to len); eof once the last byte of the file has
    // been read.
    int Read(char* buf, uint32_t len, bool& eof);
    // Bytes accepted now.
    int Write(const char* data, uint32_t len);
    // whence 0 from the start, 1 from the current position, 2 from the end
    // of the file (buffered mode; the device decides in direct mode). 0, or
    // -1 when refused.
    int Seek(int64_t offset, int whence);
    // 0, or the device's error.
    int Stat(NFile_Info* info);
    // `count` buffers of 128 KiB (0 in either argument: 4), or direct mode
    // when there are no file threads. 0; -1 while buffers still hold
    // unwritten bytes or wait for the device: the unwritten ones are
    // submitted and message 6 (or 7) follows.
    int SetBufferSize(uint32_t size, uint32_t count);

    // Flushes and closes; later calls do nothing.
    void Close() override;
    int handle_close(CNetHandler* self) override;

private:
    friend struct SNFileState;

    CNFile();
    ~CNFile() override;

    // The requests run by the file threads.
    int handle_read_file();
    int handle_write_file(uint64_t notify);
    int handle_close_file();

    SNFileState* m_file;
};

} // namespace Quorix
} // namespace Darazad
