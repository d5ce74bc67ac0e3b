#pragma once

#include "ClosingHandler.h"
#include "HttpSite.h"
#include "Options.h"
#include "PendingGuard.h"

#include <Quorix/CSockAcceptor.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace LiveRelay {

class AccessKeys;
struct Client;
class LiveCount;
class Stream;
class StreamRegistry;
class TlsListener;

// The client side of the relay: accepts HTTP and HTTPS clients and raw TCP
// clients (the stream "live"). An HTTP request is answered as HttpSite
// says: pages, HLS playlists and segments are written from shared bytes with
// gathered writes, and the connection is kept for the next request when the
// client wants it; a live stream (GET /NAME.ts, and every raw TCP client)
// goes through the viewer's own media stream sender on its stream's media
// buffer, so it starts at a key frame (the newest held one with instant
// start) and goes at its own pace. A stream nobody publishes is answered
// with 404 at once (a raw TCP client is closed; with read keys, every raw
// TCP client, which has no way to give one). A client whose socket stays
// full past the send timeout, or whose connection fails, is taken out; the
// others are not disturbed. An HTTP client has one deadline for each
// request head (from its connection or its previous answer), and the
// connections waiting for one are bounded (PendingGuard). Every client's
// socket stays registered for reading while the stream goes to it, so a
// client that hangs up is taken out even while no stream comes in (an HTTPS
// client's session is left to its sender: only the hang-up is looked at).
class ClientServer : public ClosingHandler {
public:
    struct Stats {
        size_t http = 0, https = 0, tcp = 0; // clients being served
        size_t pending = 0;       // HTTP connections still sending their request
        uint64_t served = 0;      // clients that got the stream, since the start
        uint64_t dropped = 0;     // taken out because they stalled
        uint64_t left = 0;        // gone because their connection ended
        uint64_t shed = 0;        // pending connections closed to make room
        uint64_t timedOut = 0;    // no complete request within the deadline
        uint64_t bytesOut = 0;
        uint64_t framesOut = 0;
        uint64_t responses = 0; // HTTP answers written whole (not the live stream)
        HttpSite::Figures site;
    };

    ClientServer(StreamRegistry& streams, const AccessKeys& keys, const Options& options);
    ~ClientServer() override;

    // Opens the listeners that the options ask for; false (reported) when
    // one cannot be opened.
    bool start();
    // The figure pages (/metrics, /stats.json); before start(). Called on a
    // worker thread.
    void setPages(HttpSite::Pages pages) { m_site.setPages(std::move(pages)); }
    // Closes the listeners and every client; returns when no callback and
    // no sender is left.
    void stop();

    Stats stats();
    // Clients being served per stream, by protocol: http, https, tcp.
    void countByStream(std::map<std::string, std::array<size_t, 3>>& counts);
    // The stream was closed: its clients are let go.
    void closeStream(const std::shared_ptr<Stream>& stream);
    // The bound ports, -1 when off.
    int httpPort() const { return m_httpPort; }
    int tcpPort() const { return m_tcpPort; }
    int tlsPort() const;

    int handle_input(int fd) override;
    int handle_output(int fd) override;
    int handle_input_timeout(int fd) override;
    int handle_output_timeout(int fd) override;
    int handle_message(long sender, unsigned int type, long attach) override;

private:
    bool openListener(Darazad::Quorix::CSockAcceptor& acceptor, int port, int& bound, const char* what);
    void serve(std::unique_ptr<Client> client, const std::string& name, const std::string& head);
    bool openTls();
    void acceptAll(Darazad::Quorix::CSockAcceptor& acceptor, bool http);
    void acceptTls();
    void addPending(std::unique_ptr<Client> client);
    // The microseconds left of the request deadline (the reactor's next
    // timeout), or 0 when the connection is no longer pending.
    int readRequest(int fd);
    // Answers the complete request heads the client holds, one after
    // another; the reactor's next timeout (the request deadline, or the send
    // timeout while an answer waits for the socket).
    int takeRequests(int fd, Client& c);
    // Writes what is left of the client's response: 1 when all of it is
    // out, 0 when the socket is full, -1 when it failed.
    int writeResponse(Client& c);
    int requestTimeLeftUs(int fd, const Client& c);
    Client* pendingClient(int fd);
    void closePending(int fd);
    // Reads what a client being served sends and takes the client out when
    // it has hung up. False when `fd` is not a served client's.
    bool watchClient(int fd);
    // A served HTTPS client's hang-up, without touching its session; under m_lock.
    bool tlsHungUp(int fd, const std::lock_guard<std::mutex>& lock);
    // A request for the live stream: the client is served from now on.
    void serveStream(int fd, const HttpRequest& request, const std::shared_ptr<Stream>& stream);
    void refuse(std::unique_ptr<Client> client, const std::string& response, const char* why);
    void startStream(std::unique_ptr<Client> client, const std::string& head);
    std::unique_ptr<Client> takePending(int fd);
    void dropClient(long senderId, const char* why = nullptr);

    StreamRegistry& m_streams;
    const AccessKeys& m_keys;
    const Options m_options;
    HttpSite m_site;
    Darazad::Quorix::CSockAcceptor m_http;
    Darazad::Quorix::CSockAcceptor m_tcp;
    int m_httpPort = -1;
    int m_tcpPort = -1;
    std::unique_ptr<TlsListener> m_tls; // HTTPS, when a certificate is given

    // Guards the tables and the guard. Lock order: m_lock, then the
    // reactor's registry (sockets are registered and removed under it); the
    // media buffer's lock is never taken under m_lock.
    std::mutex m_lock;
    std::map<int, std::unique_ptr<Client>> m_pending;  // by descriptor
    std::map<long, std::unique_ptr<Client>> m_clients; // by sender identifier
    std::map<int, long> m_clientFds;                   // descriptor to sender identifier
    PendingGuard m_guard;

    std::atomic<uint64_t> m_served{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_left{0};
    std::atomic<uint64_t> m_shed{0};
    std::atomic<uint64_t> m_timedOut{0};
    std::atomic<uint64_t> m_bytesOut{0};
    std::atomic<uint64_t> m_framesOut{0};
    std::atomic<uint64_t> m_responses{0};
    std::shared_ptr<LiveCount> m_senders;
};

} // namespace LiveRelay
