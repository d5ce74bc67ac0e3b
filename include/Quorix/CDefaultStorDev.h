#pragma once

#include <Quorix/CNStorDev_IF.h>
#include <Quorix/Export.h>

#include <cstdio>

namespace Darazad {
namespace Quorix {

// The device over the platform's file streams. Its descriptor is
// close-on-exec and the stream keeps no buffer of its own: CNFile buffers,
// and a write error shows in the Write that met it, not at Close.
class QUORIX_EXPORT CDefaultStorDev : public CNStorDev_IF {
public:
    CDefaultStorDev();
    ~CDefaultStorDev() override; // closes the stream

    // -1 for a null path or mode, a path longer than 255 characters (never
    // cut) or a failed open. An open stream is closed first.
    int Open(const char* path, const char* mode) override;
    // Deletes the device.
    void Close() override;
    int Write(const char* data, uint32_t len) override;
    int Read(char* buf, uint32_t len) override;
    // whence 0 and 1 only; other values return -1.
    int Seek(int64_t offset, int whence) override;
    // Times, size and path of the open file.
    int Stat(NFile_Info* info) override;

private:
    FILE* m_file;
    char m_path[256];
};

} // namespace Quorix
} // namespace Darazad
