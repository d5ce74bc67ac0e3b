// One echoed connection, shared by the TCP (step 3) and TLS (step 4)
// servers: the stream class is all that differs.
#pragma once

#include "Wait.h"

#include <Quorix/Quorix.h>

#include <atomic>

namespace Guide {

// Application message types stay clear of the library's own (MessageType).
constexpr unsigned int kStopConnection = 1000;

// [echo-connection]
// A handler of its own per connection, owning its stream. What the socket
// does not take at once is queued by a CStreamSender and written when the
// socket is writable again. The handler ends itself on the peer's close, a
// socket failure, 30 s of silence or a stop message, and frees itself (and
// the stream) in handle_close(), once no callback runs any more.
template <class Stream>
class EchoConnection : public Darazad::Quorix::CNetHandler {
public:
    EchoConnection(Stream* stream, LiveSet& live)
        : m_stream(stream), m_sender(Darazad::Quorix::CStreamSender::Create()), m_live(live) {
        m_live.Add(GetID());
        m_sender->Attach(this, m_stream);
        m_sender->WaitException(GetID()); // MSG_FAILURE comes here
    }

    // Read interest, with a time limit of 30 s (in microseconds).
    bool Start() {
        if (RegisterSock(*m_stream, Darazad::Quorix::MASK_READ, 30 * 1000 * 1000) == 0)
            return true;
        finish();
        return false;
    }

    int handle_input(int) override {
        char buf[16384];
        int n;
        // A full buffer may leave more behind; a short read took all there was.
        do {
            n = m_stream->Recv(buf, sizeof buf);
            if (n < 0 || (n > 0 && m_sender->Put(buf, static_cast<unsigned int>(n)) != 0)) {
                finish(); // the peer closed, the socket failed, or it does not read
                return 0;
            }
        } while (n == static_cast<int>(sizeof buf));
        return 0; // 0: the time limit starts again
    }
    // The sender registered the write interest in this handler's name.
    int handle_output(int fd) override { return m_sender->handle_output(fd); }
    int handle_input_timeout(int) override {
        finish();
        return 0;
    }
    int handle_message(long, unsigned int type, long) override {
        if (type == kStopConnection || type == Darazad::Quorix::MSG_FAILURE)
            finish();
        return 0;
    }
    int handle_close(Darazad::Quorix::CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    ~EchoConnection() override {
        delete m_stream;
        m_live.Remove(GetID());
    }
    // Callbacks of one handler may run on two workers at once: the first to
    // get here ends the connection.
    void finish() {
        if (m_finished.exchange(true))
            return;
        RemoveSock(*m_stream);
        m_sender->Close();
        Close();
    }

    Stream* m_stream;
    Darazad::Quorix::CStreamSender* m_sender;
    LiveSet& m_live;
    std::atomic<bool> m_finished{false};
};
// [echo-connection]

} // namespace Guide
