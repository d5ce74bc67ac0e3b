// Guide step 7: one live stream fanned out to every TCP client through a
// CMediaBuffer. The source is a recorded MPEG-TS file played in a loop at a
// steady bitrate; each client gets its own CMediaStreamSender.
//
//   fanout FILE.ts [PORT] [BITS_PER_SECOND]   serve until SIGINT or SIGTERM
//   (then e.g. ffprobe tcp://127.0.0.1:PORT)
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace Darazad::Quorix;

namespace {

constexpr unsigned int kTs = 188;        // bytes of a TS packet
constexpr unsigned int kGroup = 7 * kTs; // bytes of one media packet
constexpr int64_t kTickUs = 20 * 1000;   // the source's pace

// [fanout-packet]
// The buffer never copies: a packet points into the loaded file and is
// released once no client needs it any more.
class FilePacket : public CMediaPacket {
public:
    explicit FilePacket(const char* data) : m_data(const_cast<char*>(data)) {}
    void Release() override { delete this; }
    char* GetData() override { return m_data; }

private:
    char* m_data;
};
// [fanout-packet]

class FanOut : public CNetHandler {
public:
    FanOut(std::string ts, uint64_t bitrate) : m_ts(std::move(ts)), m_bytes_per_tick(bitrate / 8 / 50) {}

    bool Open(unsigned short port) {
        CSockAddrIPv4 any("0.0.0.0", port);
        if (m_acceptor.Open(any) != 0 || RegisterSock(m_acceptor, MASK_READ, 0) != 0)
            return false;
        m_buffer.EnableAutoSend(20); // retry full sockets every 20 ms
        return SetTimer(kTickUs) != -1;
    }
    unsigned short Port() {
        CSockAddrIPv4 local;
        return m_acceptor.GetLocalAddr(&local) == 0 ? local.GetPort() : 0;
    }

    // [fanout-source]
    // Every tick puts the next slice of the file as one frame: packets of
    // seven TS packets, mark 1 on the last. A slice that holds the start of
    // a key frame gets level 1, the others 2: a client joins at level 1.
    int64_t handle_timeout(long) override {
        const uint64_t groups = (m_bytes_per_tick + kGroup - 1) / kGroup;
        int level = 2;
        for (uint64_t g = 0, at = m_pos; g<groups; ++g, at = at + kGroup> m_ts.size() - kGroup ? 0 : at + kGroup)
            level = key_frame_starts(at) ? 1 : level;
        for (uint64_t g = 0; g < groups; ++g) {
            m_buffer.Put(new FilePacket(m_ts.data() + m_pos), kGroup, g + 1 == groups ? 1 : 0, level);
            m_pos = m_pos + kGroup > m_ts.size() - kGroup ? 0 : m_pos + kGroup; // then the file again
        }
        return 0; // keep the interval
    }
    // [fanout-source]

    // [fanout-clients]
    // A client is a socket and its sender; the sender reports a failure
    // (or a socket full for 5 s) with MSG_FAILURE.
    int handle_input(int) override {
        while (CSockStream* stream = m_acceptor.Accept(nullptr)) {
            CMediaStreamSender* sender = CMediaStreamSender::Create();
            sender->Attach(stream);
            sender->SetSendTimeout(5);
            sender->WaitException(GetID());
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_clients[sender->GetID()] = {sender, stream};
            }
            m_buffer.AddSender(sender); // it starts at the next key frame
        }
        return 0;
    }
    int handle_message(long sender, unsigned int type, long) override {
        if (type == MSG_FAILURE)
            drop(sender);
        return 0;
    }
    void drop(long id) {
        Client c;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_clients.find(id);
            if (it == m_clients.end())
                return;
            c = it->second;
            m_clients.erase(it);
        }
        m_buffer.DelSender(c.sender);
        c.sender->Detach();
        delete c.stream;
        c.sender->Close(); // it deletes itself
    }
    // [fanout-clients]

    // The random access flag of a TS packet's adaptation field marks where a
    // key frame starts.
    bool key_frame_starts(size_t at) const {
        for (size_t p = at; p < at + kGroup; p += kTs) {
            const auto* b = reinterpret_cast<const unsigned char*>(m_ts.data() + p);
            if ((b[3] & 0x20) && b[4] > 0 && (b[5] & 0x40))
                return true;
        }
        return false;
    }

    void Stop() {
        RemoveSock(m_acceptor);
        m_buffer.DisableAutoSend();
        std::vector<long> ids;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& c : m_clients)
                ids.push_back(c.first);
        }
        for (long id : ids)
            drop(id);
        Close(); // the timer ends with the handler
    }
    int handle_close(CNetHandler*) override {
        m_buffer.Clear();
        delete this;
        return 0;
    }

private:
    struct Client {
        CMediaStreamSender* sender;
        CSockStream* stream;
    };

    const std::string m_ts;
    const uint64_t m_bytes_per_tick;
    size_t m_pos = 0; // touched by the timer's callbacks only, which never overlap
    CMediaBuffer m_buffer;
    CSockAcceptor m_acceptor;
    std::mutex m_mutex;
    std::map<long, Client> m_clients;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: fanout FILE.ts [PORT] [BITS_PER_SECOND]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (ts.size() < kGroup || ts[0] != 0x47) {
        std::fprintf(stderr, "fanout: %s is not an MPEG-TS file\n", argv[1]);
        return 1;
    }
    ts.resize(ts.size() / kGroup * kGroup);
    const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);
    const uint64_t bitrate = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000000;

    Guide::BlockStopSignals();
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    auto* fanout = new FanOut(std::move(ts), bitrate < 100000 ? 100000 : bitrate);
    const bool open = fanout->Open(port);
    if (open) {
        std::printf("fanout: serving tcp://127.0.0.1:%u\n", fanout->Port());
        std::fflush(stdout);
        Guide::WaitForStopSignal();
    }
    fanout->Stop();
    CNetThread::DestroyThreadPool();
    return open ? 0 : 1;
}
