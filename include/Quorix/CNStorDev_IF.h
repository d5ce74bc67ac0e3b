#pragma once

#include <Quorix/Export.h>
#include <Quorix/NFile_Info.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

/// Storage behind a CNFile, implemented by the application or by
/// CDefaultStorDev. A file calls its device from one thread at a time (a
/// file thread, or the caller's in direct mode).
class QUORIX_EXPORT CNStorDev_IF {
public:
    virtual ~CNStorDev_IF();
    /// @param path the file. @param mode the text a buffered open takes ("rb", "wb+", ...).
    /// @return 0 or more on success, negative on failure.
    virtual int Open(const char* path, const char* mode) = 0;
    /// Ends the device's use; the file never touches the device afterwards
    /// (the default device deletes itself here).
    virtual void Close() = 0;
    /// @param data bytes. @param len how many.
    /// @return bytes written, -1 on error; 0 counts as an error (no progress).
    virtual int Write(const char* data, uint32_t len) = 0;
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @return bytes read, 0 at the end of the file, -1 on error.
    virtual int Read(char* buf, uint32_t len) = 0;
    /// @param offset bytes. @param whence 0 from the start, 1 from the
    ///        current position, 2 from the end.
    /// @return 0, or -1 when refused.
    virtual int Seek(int64_t offset, int whence) = 0;
    /// @param[out] info filled in. @return 0, or -1.
    virtual int Stat(NFile_Info* info) = 0;
    /// @return whether the file should use buffers and the file threads (default true).
    virtual bool NeedAIO();
};

} // namespace Quorix
} // namespace Darazad
