// Guide step 6: reliable UDP (SRT) in live mode, as encoders and players
// speak it: one message per 1316 bytes (seven 188-byte TS packets), handed
// out after the latency.
//
//   srt_live receive PORT     take one caller (e.g. ffmpeg ... -f mpegts srt://127.0.0.1:PORT),
//                             count its TS packets until it hangs up
//   srt_live send HOST PORT N send N messages of seven TS null packets
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace Darazad::Quorix;

namespace {

constexpr unsigned int kPayload = 1316; // the live payload size: 7 x 188
constexpr unsigned char kSync = 0x47;   // first byte of every TS packet

// [srt-receiver]
// Acceptor and stream are registered like kernel sockets; the reactor
// watches them through the transport's own readiness sets.
class LiveReceiver : public CNetHandler {
public:
    explicit LiveReceiver(Guide::LiveSet& live) : m_live(live) { m_live.Add(GetID()); }

    bool Open(unsigned short port) {
        m_acceptor.SetLiveMode(true); // settings first: Open() writes them to the socket
        m_acceptor.SetLatency(120);   // ms; the larger of both sides' values counts
        CSockAddrIPv4 any("0.0.0.0", port);
        return m_acceptor.Open(any) == 0 && RegisterSock(m_acceptor, MASK_READ, 0) == 0;
    }
    unsigned short Port() {
        CSockAddrIPv4 local;
        return m_acceptor.GetLocalAddr(&local) == 0 ? local.GetPort() : 0;
    }
    int handle_input(int fd) override {
        if (fd == m_acceptor.GetHandle()) {
            if (m_caller.IsValid() || m_acceptor.Accept(m_caller, nullptr) != 0)
                return 0;
            RegisterSock(m_caller, MASK_READ, 10 * 1000 * 1000); // a silent caller ends after 10 s
            return 0;
        }
        char msg[kPayload];
        int n;
        while ((n = m_caller.Recv(msg, sizeof msg, 0)) > 0) { // one message per call
            for (int at = 0; at + 188 <= n; at += 188)
                m_bad += static_cast<unsigned char>(msg[at]) != kSync;
            m_packets += static_cast<unsigned int>(n) / 188;
            ++m_messages;
        }
        if (n < 0) // the caller hung up
            finish();
        return 0;
    }
    // A broken connection is reported as an exception.
    int handle_exception(int) override {
        finish();
        return 0;
    }
    int handle_input_timeout(int) override {
        finish();
        return 0;
    }
    // [srt-receiver]
    void Report() const {
        std::printf("srt_live: %u messages, %u TS packets, %u without the sync byte\n", m_messages.load(),
                    m_packets.load(), m_bad.load());
    }
    bool Good() const { return m_packets > 0 && m_bad == 0; }
    void finish() {
        if (m_finished.exchange(true))
            return;
        RemoveSock(m_acceptor);
        if (m_caller.IsValid())
            RemoveSock(m_caller);
        Close();
    }
    int handle_close(CNetHandler*) override {
        m_live.Remove(GetID());
        return 0; // main() deletes it
    }

private:
    CZurtAcceptor m_acceptor;
    CZurtStream m_caller;
    Guide::LiveSet& m_live;
    std::atomic<unsigned int> m_messages{0}, m_packets{0}, m_bad{0};
    std::atomic<bool> m_finished{false};
};

int receive(unsigned short port) {
    Guide::BlockStopSignals();
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    Guide::LiveSet live;
    auto* receiver = new LiveReceiver(live);
    if (!receiver->Open(port)) {
        receiver->finish();
    } else {
        std::printf("srt_live: listening on UDP port %u\n", receiver->Port());
        std::fflush(stdout);
    }
    if (!live.WaitForEmpty(std::chrono::seconds(120))) {
        receiver->finish();
        live.WaitForEmpty(std::chrono::seconds(10));
    }
    receiver->Report();
    const bool good = receiver->Good();
    delete receiver;
    CNetThread::DestroyThreadPool();
    return good ? 0 : 1;
}

// [srt-sender]
// A caller in live mode: Connect() only starts the handshake, so the sender
// waits for GetConnectStatus() before it sends.
int send(const char* host, unsigned short port, int count) {
    CSockAddrIPv4 remote;
    CZurtStream stream;
    stream.SetLiveMode(true);
    if (remote.SetAddr(host, port) != 0 || stream.Connect(remote, nullptr) != 0)
        return 1;
    int status = -1;
    for (int waited = 0; (status = stream.GetConnectStatus()) == -1 && waited < 5000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (status != 0)
        return 1;
    char msg[kPayload];
    for (unsigned int at = 0; at < kPayload; at += 188) { // TS null packets (PID 0x1FFF)
        std::memset(msg + at, 0xFF, 188);
        msg[at] = static_cast<char>(kSync);
        msg[at + 1] = 0x1F;
        msg[at + 2] = static_cast<char>(0xFF);
        msg[at + 3] = 0x10;
    }
    for (int i = 0; i < count;) {
        const int n = stream.Send(msg, kPayload, 0);
        if (n < 0)
            return 1;
        if (n == 0) { // the send buffer is full: live mode paces itself
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ++i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last messages leave after the latency
    return 0;
}
// [srt-sender]

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "receive") == 0)
        return receive(static_cast<unsigned short>(std::atoi(argv[2])));
    if (argc == 5 && std::strcmp(argv[1], "send") == 0) {
        if (CNetThread::CreateThreadPool(1, false) != 0)
            return 1;
        const int r = send(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), std::atoi(argv[4]));
        CNetThread::DestroyThreadPool();
        return r;
    }
    std::fprintf(stderr, "usage: srt_live receive PORT | srt_live send HOST PORT N\n");
    return 2;
}
