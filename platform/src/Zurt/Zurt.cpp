/*
 * Offers a BSD-style socket interface on top of SRT, translating addresses, options, states and
 * error codes between the ZURT_ numbering and SRT's own. Calls that can fail return a negative
 * value and leave a code and text in a per-thread record, which the last two functions read back.
 * SRT is brought up lazily: startup() only notes the wish, and the first socket carries it out
 * through ensure_started(). connect() remembers the address it went to, getpeername() falls back
 * on that record, and close() drops it. Two lock-guarded singletons hold the process-wide state,
 * the peer map and the start flags.
 */
#include "Zurt/ZurtInternal.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace Darazad {
namespace Zurt {

using namespace detail;

namespace {

// One record per thread, so a failure on one thread does not disturb what another reads. Success
// does not reset it: it is meaningful only right after a call that reported failure.
struct LastError {
    int code = 0;
    char desc[256] = {};
};

thread_local LastError t_last;

// Cuts the text to 255 characters and always terminates it; null becomes an empty text.
void set_desc(const char* text) { std::snprintf(t_last.desc, sizeof t_last.desc, "%s", text ? text : ""); }

// SRT writes its own lines to standard error unless they are handed over.
// Its error lines mostly explain failures that the results report anyway
// (a rejected peer, nothing to accept), so only its critical ones warn.
void forward_srt_log(void*, int level, const char*, int, const char* area, const char* message) {
    // Syslog levels grow less severe as they rise: 2 (critical) becomes a warning, 3 (error) an
    // info line, 4 and above debug.
    const int ours = level <= LOG_CRIT ? Ostra::LOG_WARN : level <= LOG_ERR ? Ostra::LOG_INFO : Ostra::LOG_DEBUG;
    message = message ? message : "";
    // With time, thread name and severity switched off, SRT's line can still begin with the
    // separator that followed them.
    while (*message == ':' || *message == ' ')
        ++message;
    OSTRA_LOG(ours, "srt %s: %s\n", area ? area : "", message);
    // The listening side learns of a passphrase mismatch only from this line;
    // the operator gets it said plainly.
    if (std::strstr(message, "rejecting per enforced encryption"))
        OSTRA_LOG(Ostra::LOG_WARN, "srt: a caller was refused at the handshake: wrong or missing passphrase\n");
}

// An address passed in (family 2, 23 or AF_INET6) in SRT's form.
bool to_native(const sockaddr* addr, int len, sockaddr_storage& out, int& out_len) {
    // The length has to cover the family field before that field may be read.
    if (!addr || len < static_cast<int>(sizeof(sa_family_t)))
        return false;
    const int family = addr->sa_family;
    if (family == ZURT_AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
        out_len = sizeof(sockaddr_in);
        std::memcpy(&out, addr, sizeof(sockaddr_in));
        // Set again after the copy, because the rest of the code and SRT expect the platform's own
        // constant whatever number the caller used.
        out.ss_family = AF_INET;
        return true;
    }
    if ((family == ZURT_AF_INET6 || family == AF_INET6) && len >= static_cast<int>(sizeof(sockaddr_in6))) {
        out_len = sizeof(sockaddr_in6);
        std::memcpy(&out, addr, sizeof(sockaddr_in6));
        out.ss_family = AF_INET6;
        return true;
    }
    return false;
}

// An address SRT returned, handed out with family 2 or 23: as much as fits
// in the caller's buffer, and its whole length in *len.
void to_zurt(sockaddr_storage in, int in_len, sockaddr* out, int* out_len) {
    // `in` is a copy, so rewriting the family here leaves the caller's address untouched.
    if (in.ss_family == AF_INET6)
        in.ss_family = ZURT_AF_INET6;
    else if (in.ss_family == AF_INET)
        in.ss_family = ZURT_AF_INET;
    // *out_len is the buffer's capacity until it is overwritten below. A 16-byte buffer given a
    // 28-byte IPv6 address receives the first 16 bytes and the length 28, which tells the caller
    // that it was cut.
    if (out && *out_len > 0)
        std::memcpy(out, &in, static_cast<size_t>(std::min(*out_len, in_len)));
    *out_len = in_len;
}

// SRT gives no peer address on the connecting side, so the address each
// socket connected to is kept until it is closed.
struct Peer {
    sockaddr_storage addr;
    int len;
};

// Keyed by SRT's id, not by the descriptor handed to callers. `lock` guards every access to `map`.
struct Peers {
    Ostra::CMutex lock;
    std::unordered_map<SRTSOCKET, Peer> map;
};

// Allocated once and not deleted, so sockets may still be closed while static objects are being
// destroyed.
Peers& peers() {
    static Peers* p = new Peers;
    return *p;
}

// Copies the entry out under the lock, so a close() on another thread cannot pull it away from the
// caller.
bool connected_to(SRTSOCKET id, Peer& peer) {
    Peers& p = peers();
    Ostra::CGuard g(p.lock);
    auto it = p.map.find(id);
    if (it == p.map.end())
        return false;
    peer = it->second;
    return true;
}

// Passes results of 0 and above through, which keeps the byte counts of send and recv. Wrap the
// SRT call directly: fail_srt() reads the error of this thread's latest SRT failure.
int check_srt(int result) { return result < 0 ? fail_srt() : result; }

enum class OptKind { Bool, Int, Text };

// The SRT option behind one of ours, and how its value travels.
bool srt_option(int option, SRT_SOCKOPT& opt, OptKind& kind) {
    // The integer options below set only `opt` and rely on this default.
    kind = OptKind::Int;
    switch (option) {
    case ZURT_SNDSYN:
        opt = SRTO_SNDSYN;
        kind = OptKind::Bool;
        return true;
    case ZURT_RCVSYN:
        opt = SRTO_RCVSYN;
        kind = OptKind::Bool;
        return true;
    case ZURT_REUSEADDR:
        opt = SRTO_REUSEADDR;
        kind = OptKind::Bool;
        return true;
    case ZURT_LIVEMODE:
        opt = SRTO_MESSAGEAPI; // read back as the mode: only live mode has it on
        kind = OptKind::Bool;
        return true;
    case ZURT_FC:
        opt = SRTO_FC;
        return true;
    case ZURT_SNDBUF:
        opt = SRTO_SNDBUF;
        return true;
    case ZURT_RCVBUF:
        opt = SRTO_RCVBUF;
        return true;
    case ZURT_LATENCY:
        opt = SRTO_LATENCY;
        return true;
    case ZURT_PBKEYLEN:
        opt = SRTO_PBKEYLEN;
        return true;
    case ZURT_PAYLOADSIZE:
        opt = SRTO_PAYLOADSIZE;
        return true;
    case ZURT_PASSPHRASE:
        opt = SRTO_PASSPHRASE;
        kind = OptKind::Text;
        return true;
    case ZURT_STREAMID:
        opt = SRTO_STREAMID;
        kind = OptKind::Text;
        return true;
    default:
        return false;
    }
}

// Ints that may be 0: latency, key length (0: the peer's) and payload size.
bool zero_allowed(int option) {
    return option == ZURT_LATENCY || option == ZURT_PBKEYLEN || option == ZURT_PAYLOADSIZE;
}

// Switches the transfer type. The type resets the message flag (and the
// other options of the mode), so the flag follows it.
int set_mode(SRTSOCKET id, bool live) {
    // Switching the type replaces values such as latency and payload size with the mode's
    // defaults, so choose the mode before setting those.
    const int transtype = live ? SRTT_LIVE : SRTT_FILE;
    const bool message_api = live;
    if (srt_setsockflag(id, SRTO_TRANSTYPE, &transtype, sizeof transtype) < 0 ||
        srt_setsockflag(id, SRTO_MESSAGEAPI, &message_api, sizeof message_api) < 0)
        return fail_srt();
    return 0;
}

int set_text(SRTSOCKET id, int option, SRT_SOCKOPT opt, const void* value, int size) {
    // An empty passphrase passes, but one of 1 to kMinPassphrase - 1 bytes is refused here. The
    // text travels with its length and needs no terminator.
    const int max = option == ZURT_PASSPHRASE ? kMaxPassphrase : kMaxStreamId;
    if (size < 0 || size > max || (option == ZURT_PASSPHRASE && size > 0 && size < kMinPassphrase))
        return fail(SRT_EINVPARAM);
    return check_srt(srt_setsockflag(id, opt, value, size));
}

} // namespace

namespace detail {

// For errors detected on this side, where SRT has recorded nothing. Returns -1 so that callers can
// write `return fail(...)`.
int fail(int code) {
    t_last.code = code;
    set_desc(srt_strerror(code, 0));
    return -1;
}

// Folds a full send buffer and congestion into the single code ZURT_EASYNCSND, so callers test one
// value for "try again later"; the text stays SRT's own.
int fail_srt() {
    int sys = 0;
    const int code = srt_getlasterror(&sys);
    switch (code) {
    case SRT_EASYNCSND:
    case SRT_ECONGEST:
        t_last.code = ZURT_EASYNCSND;
        break;
    case SRT_EASYNCRCV:
        t_last.code = ZURT_EASYNCRCV;
        break;
    default:
        t_last.code = code;
        break;
    }
    set_desc(srt_getlasterror_str());
    return -1;
}

} // namespace detail

namespace {

// SRT itself starts with the first socket or readiness set made after
// startup(), not in startup(): while it runs its collector thread wakes every
// second, which a process that never uses the transport need not pay.
struct Start {
    Ostra::CMutex lock;
    bool wanted = false;
    bool running = false;
};

Start& start_state() {
    static Start* s = new Start; // outlives static destruction
    return *s;
}

} // namespace

namespace detail {

// The lock is held across srt_startup(), so two threads making their first sockets start SRT once.
// Without a prior startup() this does nothing and still returns 0.
int ensure_started() {
    Start& st = start_state();
    Ostra::CGuard g(st.lock);
    if (st.running || !st.wanted)
        return 0;
    const int r = srt_startup();
    srt_setloglevel(LOG_ERR);
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);
    srt_setloghandler(nullptr, &forward_srt_log);
    // A positive result also counts as success. On failure `running` stays false, so the next
    // socket tries again.
    if (r < 0)
        return fail_srt();
    st.running = true;
    return 0;
}

} // namespace detail

// Calls are not counted: one cleanup() undoes any number of them.
int startup() {
    Start& st = start_state();
    Ostra::CGuard g(st.lock);
    st.wanted = true;
    return 0;
}

int cleanup() {
    Start& st = start_state();
    Ostra::CGuard g(st.lock);
    st.wanted = false;
    if (!st.running)
        return 0;
    // Cleared before the result is known, so a later startup() starts SRT afresh even if this
    // cleanup reports an error.
    st.running = false;
    return check_srt(srt_cleanup());
}

// The family is only checked; SRT takes the real one from the address given to bind or connect.
int socket(int family, int type, int protocol) {
    if ((family != ZURT_AF_INET && family != ZURT_AF_INET6) || type != ZURT_SOCK_STREAM || protocol != 0)
        return fail(SRT_EINVPARAM);
    if (ensure_started() < 0)
        return -1;
    const SRTSOCKET id = srt_create_socket();
    if (id == SRT_INVALID_SOCK)
        return fail_srt();
    const int fd = from_srt(id);
    // SRT sockets begin in live mode, so each new one is switched to file mode with the message
    // flag off, a plain byte stream, until ZURT_LIVEMODE is set.
    if (fd < 0 || set_mode(id, false) < 0) {
        const int r = fd < 0 ? fail(SRT_ESOCKFAIL) : -1;
        srt_close(id);
        return r;
    }
    return fd;
}

int bind(int fd, const sockaddr* addr, int len) {
    sockaddr_storage native;
    int native_len = 0;
    if (!to_native(addr, len, native, native_len))
        return fail(SRT_EINVPARAM);
    return check_srt(srt_bind(to_srt(fd), reinterpret_cast<sockaddr*>(&native), native_len));
}

int connect(int fd, const sockaddr* addr, int len) {
    sockaddr_storage native;
    int native_len = 0;
    if (!to_native(addr, len, native, native_len))
        return fail(SRT_EINVPARAM);
    const SRTSOCKET id = to_srt(fd);
    if (srt_connect(id, reinterpret_cast<sockaddr*>(&native), native_len) < 0)
        return fail_srt();
    // Recorded once srt_connect() succeeds. On a non-blocking socket that may be before the
    // handshake ends, which is why getpeername() also checks the state.
    Peers& p = peers();
    Ostra::CGuard g(p.lock);
    p.map[id] = Peer{native, native_len};
    return 0;
}

int listen(int fd, int backlog) { return check_srt(srt_listen(to_srt(fd), backlog)); }

int accept(int fd, sockaddr* addr, int* len) {
    if (addr && (!len || *len < 0))
        return fail(SRT_EINVPARAM);
    sockaddr_storage peer;
    int peer_len = sizeof peer;
    const SRTSOCKET id = srt_accept(to_srt(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (id == SRT_INVALID_SOCK)
        return fail_srt();
    const int nfd = from_srt(id);
    // Without a descriptor nobody could ever close this connection, so it is closed here.
    if (nfd < 0) {
        srt_close(id);
        return fail(SRT_ESOCKFAIL);
    }
    if (addr)
        to_zurt(peer, peer_len, addr, len);
    return nfd;
}

int close(int fd) {
    const SRTSOCKET id = to_srt(fd);
    // SRT takes back a broken socket by itself after a while and then
    // reports success for its id, as it does for any id it does not know.
    if (id < 0)
        return fail(SRT_EINVSOCK);
    if (srt_close(id) < 0)
        return fail_srt();
    {
        Peers& p = peers();
        Ostra::CGuard g(p.lock);
        p.map.erase(id);
    }
    // Reached only after SRT accepted the close; a failed close keeps the records.
    forget_messages(id);
    forget_sets(id);
    return 0;
}

int getsockname(int fd, sockaddr* addr, int* len) {
    if (!addr || !len || *len < 0)
        return fail(SRT_EINVPARAM);
    sockaddr_storage name;
    int name_len = sizeof name;
    if (srt_getsockname(to_srt(fd), reinterpret_cast<sockaddr*>(&name), &name_len) < 0)
        return fail_srt();
    to_zurt(name, name_len, addr, len);
    return 0;
}

int getpeername(int fd, sockaddr* addr, int* len) {
    if (!addr || !len || *len < 0)
        return fail(SRT_EINVPARAM);
    sockaddr_storage name;
    int name_len = sizeof name;
    const SRTSOCKET id = to_srt(fd);
    if (srt_getpeername(id, reinterpret_cast<sockaddr*>(&name), &name_len) < 0)
        return fail_srt();
    // An empty name means SRT has no address to give. The remembered one counts only once
    // connected, or broken afterwards; while connecting, the answer is SRT_ENOCONN.
    if (name_len <= 0) {
        Peer peer;
        const SRT_SOCKSTATUS st = srt_getsockstate(id);
        if ((st != SRTS_CONNECTED && st != SRTS_BROKEN) || !connected_to(id, peer))
            return fail(SRT_ENOCONN);
        name = peer.addr;
        name_len = peer.len;
    }
    to_zurt(name, name_len, addr, len);
    return 0;
}

int send(int fd, const char* data, int len, int) {
    if (len < 0 || (!data && len > 0))
        return fail(SRT_EINVPARAM);
    // An empty request is answered without asking SRT, so it returns 0 even on an invalid
    // descriptor.
    if (len == 0)
        return 0;
    return check_srt(srt_send(to_srt(fd), data, len));
}

int recv(int fd, char* buf, int len, int) {
    if (len < 0 || (!buf && len > 0))
        return fail(SRT_EINVPARAM);
    if (len == 0)
        return 0;
    return check_srt(srt_recv(to_srt(fd), buf, len));
}

int getsockopt(int fd, int, int option, void* value, int* size) {
    SRT_SOCKOPT opt;
    OptKind kind;
    // The order matters: srt_option() fills `kind` before the size test reads it. A Bool fits 1
    // byte or at least an int, an Int needs at least an int, so a size of 2 is refused for both.
    // Text is measured later, and the passphrase cannot be read back.
    if (!value || !size || *size < 0 || !srt_option(option, opt, kind) || option == ZURT_PASSPHRASE ||
        !(kind == OptKind::Text || *size >= static_cast<int>(sizeof(int)) || (kind == OptKind::Bool && *size == 1)))
        return fail(SRT_EINVPARAM);
    const SRTSOCKET id = to_srt(fd);
    if (kind == OptKind::Text) {
        char text[kMaxStreamId + 1];
        int text_len = sizeof text;
        if (srt_getsockflag(id, opt, text, &text_len) < 0)
            return fail_srt();
        // A text that does not fit is refused whole, not cut. It is copied without a terminator,
        // so the caller must go by *size.
        if (text_len > *size)
            return fail(SRT_EINVPARAM);
        std::memcpy(value, text, static_cast<size_t>(text_len));
        *size = text_len;
        return 0;
    }
    if (kind == OptKind::Bool) {
        bool b = false;
        int b_len = sizeof b;
        if (srt_getsockflag(id, opt, &b, &b_len) < 0)
            return fail_srt();
        if (*size == 1) {
            *static_cast<bool*>(value) = b;
            return 0;
        }
        const int v = b ? 1 : 0;
        // Copied bytewise because the caller's buffer need not be aligned for an int.
        std::memcpy(value, &v, sizeof v);
    } else {
        int v = 0;
        int v_len = sizeof v;
        if (srt_getsockflag(id, opt, &v, &v_len) < 0)
            return fail_srt();
        std::memcpy(value, &v, sizeof v);
    }
    *size = sizeof(int);
    return 0;
}

int setsockopt(int fd, int, int option, const void* value, int size) {
    SRT_SOCKOPT opt;
    OptKind kind;
    if (!value || !srt_option(option, opt, kind))
        return fail(SRT_EINVPARAM);
    const SRTSOCKET id = to_srt(fd);
    if (kind == OptKind::Text)
        return set_text(id, option, opt, value, size);
    if (kind == OptKind::Bool) {
        bool b;
        if (size == 1) {
            // Read as a plain byte, since a bool holding anything but 0 or 1 would be undefined.
            b = *static_cast<const unsigned char*>(value) != 0;
        } else if (size == static_cast<int>(sizeof(int))) {
            int v;
            std::memcpy(&v, value, sizeof v);
            b = v != 0;
        } else {
            return fail(SRT_EINVPARAM);
        }
        // The message flag alone would not change the mode; the transfer type has to move with it.
        if (option == ZURT_LIVEMODE)
            return set_mode(id, b);
        return check_srt(srt_setsockflag(id, opt, &b, sizeof b));
    }
    int v;
    if (size != static_cast<int>(sizeof v))
        return fail(SRT_EINVPARAM);
    std::memcpy(&v, value, sizeof v);
    // -1 is refused for every integer option; 0 passes for ZURT_LATENCY but not for ZURT_FC.
    if (v < 0 || (v == 0 && !zero_allowed(option)))
        return fail(SRT_EINVPARAM);
    return check_srt(srt_setsockflag(id, opt, &v, sizeof v));
}

int getsockstate(int fd) {
    switch (srt_getsockstate(to_srt(fd))) {
    case SRTS_INIT:
        return ZURT_INIT;
    case SRTS_OPENED:
        return ZURT_OPENED;
    case SRTS_LISTENING:
        return ZURT_LISTENING;
    case SRTS_CONNECTING:
        return ZURT_CONNECTING;
    case SRTS_CONNECTED:
        return ZURT_CONNECTED;
    case SRTS_BROKEN:
        return ZURT_BROKEN;
    case SRTS_CLOSING:
    case SRTS_CLOSED:
        return ZURT_CLOSED;
    // Ids that SRT does not know end up here.
    default:
        return ZURT_NONEXIST;
    }
}

int getrejectreason(int fd, const char** text) {
    const int reason = srt_getrejectreason(to_srt(fd));
    // SRT's own wording, so it still tells apart reasons that share one code below.
    if (text)
        *text = srt_rejectreason_str(reason);
    switch (reason) {
    case SRT_REJ_UNKNOWN:
        return ZURT_REJ_NONE;
    case SRT_REJ_PEER:
        return ZURT_REJ_PEER;
    case SRT_REJ_TIMEOUT:
        return ZURT_REJ_TIMEOUT;
    case SRT_REJ_BADSECRET:
    case SRT_REJ_UNSECURE:
        return ZURT_REJ_BADSECRET;
    case SRT_REJ_MESSAGEAPI:
        return ZURT_REJ_MODE;
    default:
        return ZURT_REJ_OTHER;
    }
}

int getlasterror_code() { return t_last.code; }

// Points into this thread's record: the next failure on the thread overwrites it, and it dies with
// the thread. Copy it to keep it.
const char* getlasterror_desc() { return t_last.desc; }

} // namespace Zurt
} // namespace Darazad
