#pragma once

#include <string>

namespace Darazad {
namespace Quorix {

// Transport settings of a CZurtStream or CZurtAcceptor that the transport
// takes only before bind/connect. They are kept on the object and written
// to each new descriptor, right after it is created (Connect, Open). Values
// not set stay the transport's defaults; the passphrase is kept for the
// descriptor only and never appears in a log line.
struct SZurtSettings {
    bool live = false;
    int latencyMs = -1; // -1: the mode's default
    int flowWindow = 0; // packets; 0: default
    int sendBuf = 0;    // bytes; 0: default
    int recvBuf = 0;    // bytes; 0: default
    std::string streamId;
    std::string passphrase; // empty: no encryption
    int keyLength = 0;      // 0, 16, 24 or 32

    // The setters of both classes: 0, or -1 with a line naming `self` and
    // `method` for a value the transport would refuse.
    int setLatency(const void* self, const char* method, unsigned int ms);
    int setFlowWindow(const void* self, const char* method, unsigned int packets);
    int setStreamId(const void* self, const char* method, const char* id);
    int setPassphrase(const void* self, const char* method, const char* text, unsigned int keyLength);
    // A buffer size (sendBuf or recvBuf).
    static int keepSize(const void* self, const char* method, unsigned int size, int& kept);

    // Writes the settings to `fd`; the mode first, since switching it resets
    // the others. False, logged as `method`, when the transport refuses one.
    bool apply(const void* self, const char* method, int fd) const;
};

} // namespace Quorix
} // namespace Darazad
