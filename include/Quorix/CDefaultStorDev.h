#pragma once

#include <Quorix/CNStorDev_IF.h>
#include <Quorix/Export.h>

#include <cstdio>

namespace Darazad {
namespace Quorix {

/// The device over the platform's file streams.
///
/// Its descriptor is close-on-exec and the stream keeps no buffer of its
/// own: CNFile buffers, and a write error shows in the Write() that met it,
/// not at Close().
class QUORIX_EXPORT CDefaultStorDev : public CNStorDev_IF {
public:
    CDefaultStorDev();
    /// Closes the stream.
    ~CDefaultStorDev() override;
    /// Opens the file; an open stream is closed first.
    /// @param path the file, at most 255 characters (never cut).
    /// @param mode as fopen() takes it.
    /// @return 0, or -1 for a null path or mode, a longer path or a failed open.
    int Open(const char* path, const char* mode) override;
    /// Deletes the device.
    void Close() override;
    /// @param data bytes. @param len how many. @return bytes written, -1 on error.
    int Write(const char* data, uint32_t len) override;
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @return bytes read, 0 at the end, -1 on error.
    int Read(char* buf, uint32_t len) override;
    /// @param offset bytes. @param whence 0 from the start or 1 from the current position.
    /// @return 0, or -1 (also for any other @p whence).
    int Seek(int64_t offset, int whence) override;
    /// Times, size and path of the open file.
    /// @param[out] info filled in. @return 0, or -1.
    int Stat(NFile_Info* info) override;

private:
    FILE* m_file;
    char m_path[256];
};

} // namespace Quorix
} // namespace Darazad
