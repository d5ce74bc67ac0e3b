/*
 * Serves TLS echo connections from reactor callbacks while the calling thread waits.
 * runReactorEcho() starts the pool, opens the acceptor and registers an EchoHandler; its callbacks
 * accept streams, echo their data and count those that ended, until WaitDone() sees the last one
 * go. One mutex guards the connection map, the count and the stop flag. Teardown runs in a fixed
 * order: handler, acceptor, pool.
 */
#include "reactor_echo.h"

#include <Quorix/Quorix.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

using namespace Darazad::Quorix;

namespace {

// The application's handler: the listener's handle_input means handshakes
// have ended, so it takes every finished connection; a connection's
// handle_input echoes what it can read.
class EchoHandler : public CNetHandler {
public:
    EchoHandler(CSslAsyncAcceptor& acceptor, int connections) : m_acceptor(acceptor), m_left(connections) {}

    int Start() { return RegisterSock(m_acceptor, MASK_READ, 0); }
    // Waits until the connections asked for were served.
    void WaitDone() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Both conditions matter: the count can reach 0 while connections accepted beyond it are
        // still open.
        m_done_cv.wait(lock, [&] { return m_left == 0 && m_conns.empty(); });
    }
    // Withdraws everything; the handler frees itself afterwards.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [fd, conn] : m_conns)
                RemoveSock(*conn);
            m_conns.clear();
            RemoveSock(m_acceptor);
            m_stopped = true;
        }
        Close();
    }

    int handle_input(int fd) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A callback that waited for the mutex during Stop() must not touch the acceptor, which
        // the caller destroys soon after.
        if (m_stopped)
            return -1;
        if (fd == m_acceptor.GetHandle()) {
            bool any = false;
            while (CSslAsyncStream* conn = m_acceptor.Accept(nullptr)) {
                any = true;
                m_conns[conn->GetHandle()].reset(conn);
                // 60 s in microseconds; when it runs out, handle_input_timeout() ends the
                // connection.
                RegisterSock(*conn, MASK_READ, 60 * 1000000);
            }
            if (!any) // a failed handshake counts as served, as in the blocking loop
                count_served();
            return 0;
        }
        auto it = m_conns.find(fd);
        if (it == m_conns.end())
            return -1;
        char buf[16384];
        // Reads until nothing is left, as data the TLS layer already holds need not raise another
        // read event.
        for (;;) {
            const int n = it->second->Recv(buf, sizeof buf);
            if (n == 0)
                return 0;
            if (n < 0 || it->second->Send_n(buf, static_cast<unsigned int>(n), 10 * 1000000) != n)
                return finish(it);
        }
    }
    int handle_input_timeout(int fd) override { return handle_exception(fd); }
    int handle_exception(int fd) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_conns.find(fd);
        return it == m_conns.end() ? -1 : finish(it);
    }
    int handle_close(CNetHandler*) override {
        // The handler must therefore be created with new and not be used after Stop().
        delete this;
        return 0;
    }

private:
    using Conns = std::map<int, std::unique_ptr<CSslAsyncStream>>;

    int finish(Conns::iterator it) {
        // Withdrawn first, because erasing the entry destroys the stream; `it` is invalid after
        // that.
        RemoveSock(*it->second);
        m_conns.erase(it);
        count_served();
        return -1;
    }
    void count_served() {
        // A count of 2 goes to 1, then 0, and stays there; a negative one never changes, so
        // WaitDone() does not return.
        if (m_left > 0)
            --m_left;
        m_done_cv.notify_all();
    }

    CSslAsyncAcceptor& m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_done_cv;
    Conns m_conns;
    int m_left;
    bool m_stopped = false;
};

} // namespace

int runReactorEcho(const std::function<int(CSslAsyncAcceptor&)>& open, int connections, unsigned int threads) {
    if (CNetThread::CreateThreadPool(0x80000000u | threads, false) != 0)
        return 1;
    int result = 1;
    {
        CSslAsyncAcceptor acceptor;
        if (open(acceptor) == 0) {
            auto* handler = new EchoHandler(acceptor, connections);
            if (handler->Start() == 0) {
                handler->WaitDone();
                result = 0;
            }
            // Also needed when Start() failed, since the handler is freed only through its close
            // callback.
            handler->Stop();
        }
    }
    CNetThread::DestroyThreadPool();
    return result;
}
