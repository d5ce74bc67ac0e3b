#pragma once

#include <Quorix/CNStorDev_IF.h>
#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>
#include <Quorix/NFile_Info.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

struct SNFileState;

/// A file for reactor handlers: Read() and Write() only copy between the
/// caller and a few 128 KiB buffers, which the file threads fill ahead of
/// the reader and write behind the writer, so a reactor thread never waits
/// for a disk.
///
/// A call that cannot make progress returns short, and a message follows to
/// the receiver named at Open() (sender: the file's identifier, attach 0):
/// - MSG_FILE_SPACE_READY (6): buffers are free again after a short Write();
/// - MSG_FILE_DATA_READY (7): data was read after an empty Read() (or: try
///   again, every buffer was busy);
/// - MSG_FILE_ERROR (8): the device failed, or a call got a null buffer or
///   a length of 0.
///
/// After a device error every Read(), Write() and Seek() returns -1: no
/// call reports success for bytes that did not reach the device.
///
/// Without file threads (CNetThread::CreateThreadPool(..., false)), or with
/// a device whose NeedAIO() is false, the file is in direct mode: every call
/// goes to the device at once.
///
/// Threads: calls may come from any thread and are serialised per file; the
/// requests of one file run on the file threads one at a time, in the order
/// they were posted. Close() writes every accepted byte, then closes the
/// device; the object deletes itself.
class QUORIX_EXPORT CNFile : public CNetHandler {
public:
    /// Opens a file.
    /// @param recvr_id the handler that gets the file's messages (negative identifier).
    /// @param path the file. @param mode as a buffered open takes it ("rb", "wb", ...).
    /// @param device the storage; null means a new CDefaultStorDev. A given
    ///        device is owned by the file from now on, also when Open() fails.
    /// @return the file, or null when the device could not open it.
    static CNFile* Open(long recvr_id, const char* path, const char* mode, CNStorDev_IF* device = nullptr);
    /// Copies read-ahead bytes.
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @param[out] eof true once the last byte of the file has been read.
    /// @return bytes copied now (0 to @p len; 0 means wait for message 7), -1 after an error.
    int Read(char* buf, uint32_t len, bool& eof);
    /// Accepts bytes for writing behind.
    /// @param data bytes. @param len how many.
    /// @return bytes accepted now (below @p len means wait for message 6), -1 after an error.
    int Write(const char* data, uint32_t len);
    /// Moves the file position.
    /// @param offset bytes. @param whence 0 from the start, 1 from the
    ///        current position, 2 from the end (buffered mode; the device
    ///        decides in direct mode).
    /// @return 0, or -1 when refused.
    int Seek(int64_t offset, int whence);
    /// What the device reports about the file.
    /// @param[out] info filled in.
    /// @return 0, or the device's error.
    int Stat(NFile_Info* info);
    /// Sets the buffers.
    /// @param size ignored but for 0; each buffer is 128 KiB.
    /// @param count buffers, at most 1024 (0 in either argument: 4); direct
    ///        mode when there are no file threads.
    /// @return 0; -1 for more than 1024 (logged at Error), after Close(), or while buffers still hold unwritten bytes or wait for
    ///         the device: those are submitted and message 6 (or 7) follows.
    int SetBufferSize(uint32_t size, uint32_t count);
    /// Flushes and closes; later calls do nothing.
    void Close() override;
    /// Frees the file. @param self this file. @return 0.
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
