// Messages over the byte stream (framing in ZurtFraming.h), with the part of a
// message received so far kept per socket between calls.
#include "Zurt/ZurtFraming.h"
#include "Zurt/ZurtInternal.h"

#include <Darazad/Ostra/Mutex.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Darazad {
namespace Zurt {

using namespace detail;

namespace {

// SRT keeps a stream's bytes in blocks of one packet's payload, a block never
// shared by two sends, and accepts a non-blocking send up to its free blocks.
// The IP, UDP and SRT headers come off the segment size for a payload; the
// IPv6 header is assumed so that the estimate never exceeds SRT's.
constexpr int kBlockOverhead = 28;    // what SRT counts off SRTO_SNDBUF per block
constexpr int kPayloadOverhead = 64;  // IPv6 40 + UDP 8 + SRT 16

// Time a send may block to complete a message SRT unexpectedly took only in
// part; the stream is useless for messages afterwards if even that fails.
constexpr int kCompleteMs = 5000;

struct Entry {
    Ostra::CMutex lock;
    Inbound in;
};

struct Pending {
    Ostra::CMutex lock;
    std::unordered_map<SRTSOCKET, std::shared_ptr<Entry>> map;
};

Pending& pending() {
    static Pending* p = new Pending;
    return *p;
}

std::shared_ptr<Entry> find_pending(SRTSOCKET id) {
    Pending& p = pending();
    Ostra::CGuard g(p.lock);
    auto it = p.map.find(id);
    return it == p.map.end() ? nullptr : it->second;
}

void keep_pending(SRTSOCKET id, Inbound&& in) {
    auto entry = std::make_shared<Entry>();
    entry->in = std::move(in);
    Pending& p = pending();
    Ostra::CGuard g(p.lock);
    p.map[id] = std::move(entry);
}

void drop_pending(SRTSOCKET id) {
    Pending& p = pending();
    Ostra::CGuard g(p.lock);
    p.map.erase(id);
}

// Reads as much of the next message as there is. Its length when complete
// (copied to buf), -1 with the failure recorded otherwise; 0 when the
// connection has ended.
int advance(SRTSOCKET id, Inbound& in, char* buf, int len) {
    int got = 0;
    switch (read_message(in, buf, len, got, [id](char* dst, int n) { return srt_recv(id, dst, n); })) {
    case FrameStep::Complete:
        return got;
    case FrameStep::Ended:
        return 0;
    case FrameStep::ReadFailed:
        return fail_srt();
    case FrameStep::Incomplete:
        return fail(ZURT_EASYNCRCV);
    case FrameStep::BadLength:
        return fail(SRT_EINVALMSGAPI); // not a framed message stream
    case FrameStep::TooLarge:
        return fail(SRT_ELARGEMSG);
    }
    return fail(SRT_EINVALMSGAPI);
}

int socket_int(SRTSOCKET id, SRT_SOCKOPT opt, int& v) {
    int v_len = sizeof v;
    return srt_getsockflag(id, opt, &v, &v_len);
}

// Bytes a send is sure to take whole now (room) and at most (capacity); -1
// with the failure recorded.
int send_room(SRTSOCKET id, int64_t& room, int64_t& capacity) {
    int mss = 0, sndbuf = 0;
    size_t used_blocks = 0, used_bytes = 0;
    if (socket_int(id, SRTO_MSS, mss) < 0 || socket_int(id, SRTO_SNDBUF, sndbuf) < 0 ||
        srt_getsndbuffer(id, &used_blocks, &used_bytes) < 0)
        return fail_srt();
    if (mss <= kPayloadOverhead)
        return fail(SRT_EINVPARAM);
    const int64_t blocks = sndbuf / (mss - kBlockOverhead);
    const int64_t payload = mss - kPayloadOverhead;
    const int64_t free_blocks = blocks > static_cast<int64_t>(used_blocks) ? blocks - static_cast<int64_t>(used_blocks) : 0;
    room = free_blocks * payload;
    capacity = blocks * payload;
    return 0;
}

// Sends the rest of a message SRT took in part, blocking for a while.
int complete_send(SRTSOCKET id, const char* rest, int len) {
    bool syn = false;
    int syn_len = sizeof syn, timeo = -1;
    if (srt_getsockflag(id, SRTO_SNDSYN, &syn, &syn_len) < 0 || socket_int(id, SRTO_SNDTIMEO, timeo) < 0)
        return fail_srt();
    const bool block = true;
    const int limit = kCompleteMs;
    srt_setsockflag(id, SRTO_SNDSYN, &block, sizeof block);
    srt_setsockflag(id, SRTO_SNDTIMEO, &limit, sizeof limit);
    int r = 0;
    while (len > 0) {
        const int n = srt_send(id, rest, len);
        if (n <= 0) {
            r = fail(SRT_ECONNLOST);
            break;
        }
        rest += n;
        len -= n;
    }
    srt_setsockflag(id, SRTO_SNDSYN, &syn, sizeof syn);
    srt_setsockflag(id, SRTO_SNDTIMEO, &timeo, sizeof timeo);
    return r;
}

// In live mode messages are SRT's own, handed to it and taken from it as
// they are. Live mode is the only one with SRT's message API on (set_mode).
bool is_live(SRTSOCKET id) {
    bool message_api = false;
    int len = sizeof message_api;
    return srt_getsockflag(id, SRTO_MESSAGEAPI, &message_api, &len) == 0 && message_api;
}

} // namespace

namespace detail {

void forget_messages(SRTSOCKET id) { drop_pending(id); }

} // namespace detail

int sendmsg(int fd, const char* data, int len, int ttl_ms, bool inorder) {
    if (!data || len <= 0)
        return fail(SRT_EINVPARAM);
    if (len > kMaxMessage)
        return fail(SRT_ELARGEMSG);
    if (is_live(to_srt(fd))) {
        const int n = srt_sendmsg(to_srt(fd), data, len, ttl_ms, inorder);
        return n < 0 ? fail_srt() : n;
    }
    const SRTSOCKET id = to_srt(fd);
    const int frame = len + kFrameHeader;
    int64_t room = 0, capacity = 0;
    if (send_room(id, room, capacity) < 0)
        return -1;
    if (frame > room)
        return fail(frame > capacity ? static_cast<int>(SRT_ELARGEMSG) : static_cast<int>(ZURT_EASYNCSND));

    thread_local std::vector<char> out;
    out.resize(static_cast<size_t>(frame));
    frame_header(static_cast<uint32_t>(len), reinterpret_cast<unsigned char*>(out.data()));
    std::memcpy(out.data() + kFrameHeader, data, static_cast<size_t>(len));
    const int n = srt_send(id, out.data(), frame);
    if (n < 0)
        return fail_srt();
    if (n < frame && complete_send(id, out.data() + n, frame - n) < 0)
        return -1;
    return len;
}

int recvmsg(int fd, char* buf, int len) {
    if (!buf || len <= 0)
        return fail(SRT_EINVPARAM);
    const SRTSOCKET id = to_srt(fd);
    if (is_live(id)) {
        const int n = srt_recvmsg(id, buf, len);
        return n < 0 ? fail_srt() : n;
    }
    std::shared_ptr<Entry> entry = find_pending(id);
    if (!entry) {
        Inbound in;
        const int r = advance(id, in, buf, len);
        if (r < 0 && in.header_have > 0)
            keep_pending(id, std::move(in));
        return r;
    }
    Ostra::CGuard g(entry->lock);
    const int r = advance(id, entry->in, buf, len);
    if (r > 0)
        drop_pending(id);
    return r;
}

} // namespace Zurt
} // namespace Darazad
