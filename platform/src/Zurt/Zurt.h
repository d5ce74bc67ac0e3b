#pragma once

#include "Zurt/ZurtBase.h"

#include <cstdint>

struct sockaddr;

namespace Darazad {
namespace Zurt {

// Reliable connections over UDP with a socket-like interface, on libsrt.
//
// Descriptors are SRT socket ids offset by getsockidbase(): SRT keeps bit 31
// of an id clear and bit 30 for socket groups (never made here), so a single
// socket's id lies in [0, 2^30) and base + id in [2^30, 2^31), above every
// operating-system descriptor. The mapping is plain arithmetic both ways.
//
// Transfer mode: a socket starts as an SRT file-mode socket with the stream
// API (SRTO_TRANSTYPE = SRTT_FILE, SRTO_MESSAGEAPI = false). send/recv
// therefore carry a reliable, ordered byte stream, may move fewer bytes than
// asked, and readiness means "some room" or "some bytes" as with TCP.
// sendmsg/recvmsg carry whole messages over that stream: each message is
// framed with its length, sendmsg queues a message completely or not at all,
// and recvmsg hands out exactly one complete message. Being inside a reliable
// ordered stream, every message is delivered, in order: sendmsg's ttl_ms
// cannot drop it and inorder = false cannot reorder it; both are accepted
// and have no effect. Both ends must use the same kind of operation on a
// connection (stream or message).
//
// Live mode (ZURT_LIVEMODE on, before bind/connect; what encoders and players
// speak by default): every send, recv, sendmsg and recvmsg carries one SRT
// message of at most the payload size (1316 bytes unless ZURT_PAYLOADSIZE
// says otherwise), delivered after the latency, dropped when it arrives too
// late or outlives sendmsg's ttl_ms, and with inorder = false handed out as
// it arrives. A receive buffer must hold a whole message (the payload size).
// Accepted sockets take the listener's mode.
// Families are the values 2 (IPv4) and 23 (IPv6) in socket() and in the
// family field of every address passed in or returned (AF_INET6 is accepted
// on input as well).
//
// Every operation returns a negative value on failure and records the
// failure for getlasterror_code/getlasterror_desc (per thread). Codes are
// SRT's error numbers; the would-block codes are the two below.

enum Family {
    ZURT_AF_INET = 2,
    ZURT_AF_INET6 = 23,
};

constexpr int ZURT_SOCK_STREAM = 1;

// setsockopt/getsockopt options (level 0). The blocking options and the
// mode take a bool (size 1) or an int (size 4); the text options their bytes
// (size = length, no terminator); the others an int. All but the blocking
// options can only be set before bind/connect, as SRT requires (accepted
// sockets take the listener's), and the mode goes first: switching it sets
// every other option of this list back to the mode's default.
enum Option {
    ZURT_SNDSYN = 2,       // send side blocks
    ZURT_RCVSYN = 3,       // receive side blocks
    ZURT_FC = 60,          // flow-control window, packets in flight
    ZURT_SNDBUF = 8,       // send buffer size, bytes
    ZURT_RCVBUF = 9,       // receive buffer size, bytes
    ZURT_REUSEADDR = 16,   // reuse address
    ZURT_LATENCY = 23,     // live mode: delivery delay, ms, both directions
    ZURT_PASSPHRASE = 26,  // text of 10..79 bytes, empty: no encryption; set only
    ZURT_PBKEYLEN = 27,    // AES key length: 16, 24 or 32 bytes (0: the peer's or 16)
    ZURT_STREAMID = 46,    // text up to 512 bytes, passed to the listener's side
    ZURT_PAYLOADSIZE = 49, // live mode: largest message, bytes
    ZURT_LIVEMODE = 50     // bool: live mode instead of file mode
};

// The longest stream id, and the bounds of a passphrase.
constexpr int kMaxStreamId = 512;
constexpr int kMinPassphrase = 10;
constexpr int kMaxPassphrase = 79;

// getsockstate results.
enum State {
    ZURT_INIT = 1,
    ZURT_OPENED = 2,
    ZURT_LISTENING = 3,
    ZURT_CONNECTING = 4,
    ZURT_CONNECTED = 5,
    ZURT_BROKEN = 6,  // failed
    ZURT_CLOSED = 8,  // failed; also while closing
    ZURT_NONEXIST = 9 // failed
};

// Readiness set events.
enum Events {
    ZURT_EPOLL_IN = 1,
    ZURT_EPOLL_OUT = 4,
    ZURT_EPOLL_ERR = 8, // reported, never asked for
};

// Error codes named by the callers.
enum Error {
    ZURT_EASYNCSND = 6001, // sending would block
    ZURT_EASYNCRCV = 6002, // nothing to receive (or accept) now
};

// Why a connection was refused at the handshake (getrejectreason).
enum Reject {
    ZURT_REJ_NONE = 0,       // not refused, or not known
    ZURT_REJ_PEER = 1,       // refused for a reason of the peer's own
    ZURT_REJ_TIMEOUT = 2,    // the peer did not answer
    ZURT_REJ_BADSECRET = 3,  // passphrase wrong, or missing on one side
    ZURT_REJ_MODE = 5,       // the two sides' modes (live, file, message use) differ
    ZURT_REJ_OTHER = 6,      // any other reason
};

// Messages are at most this long.
constexpr int kMaxMessage = 1 << 20;

// One readiness entry filled by epoll_wait.
struct EpollEvent {
    int32_t fd;
    uint32_t events; // Events
};

int startup();
int cleanup();

int socket(int family, int type, int protocol);
int bind(int fd, const sockaddr* addr, int len);
int connect(int fd, const sockaddr* addr, int len);
int listen(int fd, int backlog);
// `addr` may be null; a buffer shorter than the address gets its beginning,
// and *len is set to the address's length.
int accept(int fd, sockaddr* addr, int* len);
// Fails only for descriptors below the base: SRT takes broken sockets back by
// itself after a while, and closing such a descriptor still succeeds.
int close(int fd);
int getsockname(int fd, sockaddr* addr, int* len);
int getpeername(int fd, sockaddr* addr, int* len);

// `flags` are not used.
int send(int fd, const char* data, int len, int flags);
int recv(int fd, char* buf, int len, int flags);
// One message of 1..kMaxMessage bytes; see above for ttl_ms and inorder.
int sendmsg(int fd, const char* data, int len, int ttl_ms = -1, bool inorder = false);
// One whole message; a message longer than `len` fails with SRT's
// "message too large" code and stays to be read with a larger buffer.
int recvmsg(int fd, char* buf, int len);

int getsockopt(int fd, int level, int option, void* value, int* size);
int setsockopt(int fd, int level, int option, const void* value, int size);
int getsockstate(int fd);
// After a failed connect: why the handshake refused it (Reject), and SRT's
// own text for it.
int getrejectreason(int fd, const char** text);

// Readiness sets, level-triggered: a socket is reported on every wait while
// it is ready, a failed one (broken, closed, or gone) with ZURT_EPOLL_ERR,
// also when it had failed before it entered the set. A set blocks in
// epoll_wait also while it is empty; releasing it ends a wait in progress
// with a failure.
int epoll_create();
// `events`: ZURT_EPOLL_IN and/or ZURT_EPOLL_OUT; errors are always reported.
// Add and modify both enter the socket or change its events; they return 1
// when the socket was not in the set and has entered it, 0 when only its
// events changed.
int epoll_add_usock(int set, int fd, int events);
int epoll_modify_usock(int set, int fd, int events);
// 1 when the socket left the set, 0 when it was not in it.
int epoll_remove_usock(int set, int fd);
int epoll_release(int set);
// Waits up to `timeout_ms` (-1 without limit) and fills at most `max`
// entries (at most 512 per call); returns their number, 0 on time-out.
int epoll_wait(int set, EpollEvent* entries, int max, int64_t timeout_ms);

int getlasterror_code();
const char* getlasterror_desc();

} // namespace Zurt
} // namespace Darazad
