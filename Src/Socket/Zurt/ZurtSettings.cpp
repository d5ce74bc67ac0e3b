/*
 * Checks transport settings when they are made and writes them to a descriptor later. A setter
 * either stores a value or logs the refusal, returns -1 and leaves the stored value alone. apply
 * then passes on the values that differ from their "not set" marks, through set_int and set_text,
 * and stops at the first one the transport refuses. The self and method arguments serve the log
 * lines, which thereby name the socket object and its public method.
 */
#include "Socket/Zurt/ZurtSettings.h"

#include "Socket/Plain/SockLog.h"
#include "Zurt/Zurt.h"

#include <climits>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

namespace {

bool set_int(const void* self, const char* method, int fd, int option, const char* name, int value) {
    if (Zurt::setsockopt(fd, 0, option, &value, sizeof value) == 0)
        return true;
    QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : setting %s to %d failed! fd[%d], zurt desc:%s\n", self, method, name,
                 value, fd, Zurt::getlasterror_desc());
    return false;
}

// The text is passed with its length and without a terminator. A failed stream id logs as: setting
// stream id to "abc" failed. For a secret the three pieces after the name are empty, leaving:
// setting passphrase failed.
bool set_text(const void* self, const char* method, int fd, int option, const char* name, const std::string& value,
              bool secret) {
    if (Zurt::setsockopt(fd, 0, option, value.data(), static_cast<int>(value.size())) == 0)
        return true;
    // A secret is named, never shown.
    QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : setting %s%s%s%s failed! fd[%d], zurt desc:%s\n", self, method, name,
                 secret ? "" : " to \"", secret ? "" : value.c_str(), secret ? "" : "\"", fd,
                 Zurt::getlasterror_desc());
    return false;
}

} // namespace

int SZurtSettings::setLatency(const void* self, const char* method, unsigned int ms) {
    // 0 is a real latency and is stored, since -1 is the mark for "not set". Values above INT_MAX
    // are refused because the cast would make them negative, and apply would then skip them.
    if (ms > INT_MAX) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : latency %u ms refused\n", self, method, ms);
        return -1;
    }
    latencyMs = static_cast<int>(ms);
    return 0;
}

int SZurtSettings::setFlowWindow(const void* self, const char* method, unsigned int packets) {
    // 0 is refused because the field uses it for "not set": stored, it would silently mean the
    // transport's default.
    if (packets == 0 || packets > INT_MAX) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : flow window of %u packets refused\n", self, method, packets);
        return -1;
    }
    flowWindow = static_cast<int>(packets);
    return 0;
}

int SZurtSettings::setStreamId(const void* self, const char* method, const char* id) {
    // The null test has to come first, as strlen needs a string. An empty id is accepted and
    // clears the stored one, so apply writes none.
    if (id == nullptr || std::strlen(id) > static_cast<size_t>(Zurt::kMaxStreamId)) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : stream id %s, at most %d bytes are taken\n", self, method,
                     id == nullptr ? "missing" : "too long", Zurt::kMaxStreamId);
        return -1;
    }
    streamId = id;
    return 0;
}

// Both arguments are checked before either is stored, so a refused call leaves the old pair
// together. An empty text is accepted and turns encryption off for later descriptors; null is
// refused.
int SZurtSettings::setPassphrase(const void* self, const char* method, const char* text, unsigned int keyLength) {
    const size_t len = text == nullptr ? 0 : std::strlen(text);
    if (text == nullptr || (len != 0 && (len < static_cast<size_t>(Zurt::kMinPassphrase) ||
                                         len > static_cast<size_t>(Zurt::kMaxPassphrase)))) {
        // Only the length of the passphrase is logged, not its text.
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : passphrase of %zu bytes refused, %d to %d are taken (or none)\n",
                     self, method, len, Zurt::kMinPassphrase, Zurt::kMaxPassphrase);
        return -1;
    }
    // 0 leaves the key length to the transport; apply then does not write that option.
    if (keyLength != 0 && keyLength != 16 && keyLength != 24 && keyLength != 32) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : key length %u refused, 16, 24 or 32 bytes are taken\n", self,
                     method, keyLength);
        return -1;
    }
    passphrase = text;
    // The parameter hides the field of the same name, hence the explicit this.
    this->keyLength = static_cast<int>(keyLength);
    return 0;
}

// Static, as it works on the one field passed in as kept, which stays unchanged on a refusal. Zero
// is refused for the same reason as in setFlowWindow.
int SZurtSettings::keepSize(const void* self, const char* method, unsigned int size, int& kept) {
    if (size == 0 || size > INT_MAX) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : buffer size %u refused\n", self, method, size);
        return -1;
    }
    kept = static_cast<int>(size);
    return 0;
}

// Values written before a refused one stay on the descriptor, so after false the caller should
// give up on fd and not connect with it.
bool SZurtSettings::apply(const void* self, const char* method, int fd) const {
    // A false value writes nothing, which leaves a new descriptor in the transport's own default
    // mode.
    if (live) {
        const bool on = true;
        if (Zurt::setsockopt(fd, 0, Zurt::ZURT_LIVEMODE, &on, sizeof on) != 0) {
            QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : live mode refused! fd[%d], zurt desc:%s\n", self, method, fd,
                         Zurt::getlasterror_desc());
            return false;
        }
    }
    // The flow window bounds the receive buffer, so it goes before the sizes.
    return (latencyMs < 0 || set_int(self, method, fd, Zurt::ZURT_LATENCY, "latency", latencyMs)) &&
           (flowWindow == 0 || set_int(self, method, fd, Zurt::ZURT_FC, "flow window", flowWindow)) &&
           (sendBuf == 0 || set_int(self, method, fd, Zurt::ZURT_SNDBUF, "send buffer", sendBuf)) &&
           (recvBuf == 0 || set_int(self, method, fd, Zurt::ZURT_RCVBUF, "receive buffer", recvBuf)) &&
           (streamId.empty() || set_text(self, method, fd, Zurt::ZURT_STREAMID, "stream id", streamId, false)) &&
           (keyLength == 0 || set_int(self, method, fd, Zurt::ZURT_PBKEYLEN, "key length", keyLength)) &&
           (passphrase.empty() || set_text(self, method, fd, Zurt::ZURT_PASSPHRASE, "passphrase", passphrase, true));
}

} // namespace Quorix
} // namespace Darazad
