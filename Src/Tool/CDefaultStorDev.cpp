/*
 * Implements the storage device interface on a stdio stream, with one file per object. Open has to
 * succeed before the other file operations do anything but return -1, and Close destroys the
 * object itself. The path given to Open is kept so that Stat can report it along with the times
 * and size.
 */
#include <Quorix/CDefaultStorDev.h>

#include <Darazad/Ostra/Log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace Darazad {
namespace Quorix {

namespace {
// One byte of the array is reserved for the terminating null.
constexpr size_t kMaxPath = sizeof(NFile_Info::m_path) - 1;
constexpr size_t kMaxMode = 15;
} // namespace

CNStorDev_IF::~CNStorDev_IF() = default;

bool CNStorDev_IF::NeedAIO() { return true; }

CDefaultStorDev::CDefaultStorDev() : m_file(nullptr) { m_path[0] = '\0'; }

CDefaultStorDev::~CDefaultStorDev() {
    if (m_file)
        fclose(m_file);
}

int CDefaultStorDev::Open(const char* path, const char* mode) {
    static const char* const fn = "Darazad::Quorix::CDefaultStorDev::Open";
    if (!path || !mode) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s : open file failed! path:%s, mode:%s\n", fn, path ? path : "(null)",
                  mode ? mode : "(null)");
        return -1;
    }
    // A cut path would name another file.
    const size_t len = strlen(path);
    // Checked before the current file is closed, so a refused path or mode leaves an open device
    // as it was.
    if (len > kMaxPath || strlen(mode) > kMaxMode) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s : open file failed! path too long, length:%zu, mode:%s\n", fn, len, mode);
        return -1;
    }
    // Opening again replaces the current file. If the fopen below then fails, the device is left
    // closed and m_path already holds the new path.
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    memcpy(m_path, path, len + 1);
    // "e": the descriptor is close-on-exec.
    char open_mode[kMaxMode + 2];
    // The buffer fits the longest mode: 15 characters, the added "e" and the null make 17. A mode
    // of "rb" becomes "rbe".
    snprintf(open_mode, sizeof open_mode, "%se", mode);
    m_file = fopen(m_path, open_mode);
    if (!m_file) {
        const int err = errno;
        OSTRA_LOG(Ostra::LOG_WARN, "%s : open file failed! path:%s, mode:%s, error:%d, %s\n", fn, m_path, mode, err,
                  strerror(err));
        return -1;
    }
    // The file's own buffers batch the I/O; unbuffered, a device error
    // shows in the call that met it.
    setvbuf(m_file, nullptr, _IONBF, 0);
    return 0;
}

// The object must come from new and must not be touched after this call; the destructor closes the
// file.
void CDefaultStorDev::Close() { delete this; }

// A short write returns the count actually written, and -1 is kept for the case where nothing went
// out, so callers need to compare the result with len.
int CDefaultStorDev::Write(const char* data, uint32_t len) {
    if (!m_file)
        return -1;
    const size_t n = fwrite(data, 1, len, m_file);
    if (n == 0 && len > 0)
        return -1;
    return static_cast<int>(n);
}

int CDefaultStorDev::Read(char* buf, uint32_t len) {
    if (!m_file)
        return -1;
    const size_t n = fread(buf, 1, len, m_file);
    // Zero bytes can mean end of file or an error; feof tells them apart, giving 0 or -1. A
    // partial read returns its count.
    if (n == 0 && len > 0)
        return feof(m_file) ? 0 : -1;
    return static_cast<int>(n);
}

int CDefaultStorDev::Seek(int64_t offset, int whence) {
    // SEEK_END is refused like any unknown whence.
    if (!m_file || (whence != SEEK_SET && whence != SEEK_CUR))
        return -1;
    return fseeko(m_file, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int CDefaultStorDev::Stat(NFile_Info* info) {
    struct statx st;
    // The empty path with AT_EMPTY_PATH queries the open descriptor, so the result belongs to this
    // file even if its name has since been moved or removed.
    if (!info || !m_file || statx(fileno(m_file), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        // With no file or no info, statx was never called and errno would be stale, so EBADF is
        // reported instead.
        const int err = m_file && info ? errno : EBADF;
        OSTRA_LOG(Ostra::LOG_WARN, "get fstat failed, error:%d, %s\n", err, strerror(err));
        return -1;
    }
    // Without a birth time the last status change stands for the creation.
    info->m_create_time = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_ctime.tv_sec;
    info->m_access_time = st.stx_atime.tv_sec;
    info->m_modify_time = st.stx_mtime.tv_sec;
    info->m_size = static_cast<int64_t>(st.stx_size);
    info->m_flags = 0;
    memcpy(info->m_path, m_path, sizeof info->m_path);
    return 0;
}

} // namespace Quorix
} // namespace Darazad
