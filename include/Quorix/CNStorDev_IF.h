#pragma once

#include <Quorix/Export.h>
#include <Quorix/NFile_Info.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

// Storage behind a CNFile, implemented by the application or by
// CDefaultStorDev. A file calls its device from one thread at a time.
class QUORIX_EXPORT CNStorDev_IF {
public:
    virtual ~CNStorDev_IF();
    // 0 or more on success, negative on failure. `mode` is the text a
    // buffered open takes ("rb", "wb+", ...).
    virtual int Open(const char* path, const char* mode) = 0;
    // Ends the device's use; the file never touches the device afterwards
    // (the default device deletes itself here).
    virtual void Close() = 0;
    // Bytes written, -1 on error. 0 counts as an error: it makes no progress.
    virtual int Write(const char* data, uint32_t len) = 0;
    // Bytes read, 0 at the end of the file, -1 on error.
    virtual int Read(char* buf, uint32_t len) = 0;
    // whence 0 from the start, 1 from the current position, 2 from the end.
    // 0, or -1 when refused.
    virtual int Seek(int64_t offset, int whence) = 0;
    // 0, or -1.
    virtual int Stat(NFile_Info* info) = 0;
    // Whether the file should use buffers and the file threads.
    virtual bool NeedAIO();
};

} // namespace Quorix
} // namespace Darazad
