/*
 * Takes each connection from accept to close through two tables: m_pending, by descriptor, while
 * an HTTP or HTTPS client sends request heads and gets its answers, and m_clients, by sender
 * identifier, once a live stream goes to it. A raw TCP client skips the first table. takeRequests
 * answers the heads in order and keeps the client pending, closes it, or passes it through
 * serveStream to startStream; dropClient ends a served one. Whoever takes a client out of a table
 * owns it, and its socket closes with the object. Both tables are used under m_lock until stop()
 * has waited for the last callback.
 */
#include "ClientServer.h"

#include "AccessKeys.h"
#include "Client.h"
#include "HttpRequest.h"
#include "Listen.h"
#include "LiveCount.h"
#include "PeerText.h"
#include "Say.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"
#include "TlsListener.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaStreamSender.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

using Darazad::Quorix::CMediaPacket;
using Darazad::Quorix::CMediaStreamSender;
using Darazad::Quorix::CSockAcceptor;
using Darazad::Quorix::CSockAddrStorage;

namespace LiveRelay {

namespace {

constexpr int kErrorSendUs = 100 * 1000; // for the small error answers

// A socket that still takes no data stalled; one whose peer reset or
// closed it shows an error or hang-up.
bool stalled(int fd) {
    // The zero timeout samples the state without waiting. A full send buffer gives revents 0 and
    // so true; a reset peer gives POLLERR or POLLHUP and so false, which makes dropClient count
    // the client as left and not as dropped.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) < 0)
        return false;
    return (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0;
}

// A served plain client's socket: the sender owns the socket object, so its
// descriptor is read directly; whatever the client sends is dropped. True
// once the peer has hung up.
bool drainedToEnd(int fd) {
    char scratch[4096];
    ssize_t n = 0;
    // At most 16 reads of 4096 bytes, 64 KiB a call: watchClient holds m_lock meanwhile, and a
    // client that keeps sending must not hold it for long.
    for (int i = 0; i < 16; ++i) {
        n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0)
            break;
    }
    // n is the last read's result. Data still coming after 16 reads (n > 0), an empty socket or an
    // interrupted call mean the peer is there; 0 is its orderly close, and any other error a
    // broken connection.
    return !(n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)));
}

} // namespace

ClientServer::ClientServer(StreamRegistry& streams, const AccessKeys& keys, const Options& options)
    : m_streams(streams), m_keys(keys), m_options(options), m_site(streams, keys, options.hlsSegmentMs),
      m_guard(options.maxPending, options.maxPendingPerAddress), m_senders(std::make_shared<LiveCount>()) {}

ClientServer::~ClientServer() = default;

bool ClientServer::start() {
    // The chain ends at the first listener that fails; those opened before it are left for stop()
    // to close.
    return openListener(m_http, m_options.httpPort, m_httpPort, "HTTP") &&
           openListener(m_tcp, m_options.tcpPort, m_tcpPort, "raw TCP") && openTls();
}

void ClientServer::stop() {
    // Listeners first, so that the reactor reports no new connections while the clients' sockets
    // are unregistered below.
    if (m_httpPort >= 0)
        RemoveSock(m_http);
    if (m_tcpPort >= 0)
        RemoveSock(m_tcp);
    if (m_tls)
        RemoveSock(m_tls->acceptor());
    {
        // The sockets are only unregistered here. The Client objects must stay until
        // closeAndWait() returns, since a callback still running may hold a plain pointer from
        // pendingClient.
        std::lock_guard<std::mutex> l(m_lock);
        for (auto& p : m_pending)
            RemoveSock(p.second->sock());
        for (auto& c : m_clients)
            RemoveSock(c.second->sock());
    }
    closeAndWait();

    // No callback runs any more; what is left is ours alone.
    m_pending.clear();
    for (auto& c : m_clients) {
        // The same order as in dropClient: the sender leaves the media buffer, lets go of the
        // socket and is closed, all while the Client that owns the socket still exists.
        c.second->media->buffer().DelSender(c.second->sender);
        c.second->sender->Detach();
        c.second->sender->Close();
    }
    m_clients.clear();
    m_clientFds.clear();
    // Each send callback uses this object and holds a ticket, so the wait is for the tickets to be
    // gone. After 10 s it is only reported, and the closing goes on.
    if (!m_senders->waitNone(std::chrono::seconds(10)))
        sayError("some media stream senders did not finish closing");
    m_http.Close();
    m_tcp.Close();
    m_tls.reset(); // its handshake helper closes on a reactor thread
}

int ClientServer::tlsPort() const { return m_tls ? m_tls->port() : -1; }

ClientServer::Stats ClientServer::stats() {
    Stats s;
    {
        // Only the table counts are taken under the lock; the atomic counters are read one by one
        // after it. The result is no single snapshot: a client that goes in between can show up
        // both as being served and in `left`.
        std::lock_guard<std::mutex> l(m_lock);
        // tls is tested first because acceptTls sets http as well; the other way round, HTTPS
        // clients would count as plain HTTP.
        for (auto& c : m_clients)
            ++(c.second->tls ? s.https : c.second->http ? s.http : s.tcp);
        s.pending = m_pending.size();
    }
    s.served = m_served.load();
    s.dropped = m_dropped.load();
    s.left = m_left.load();
    s.shed = m_shed.load();
    s.timedOut = m_timedOut.load();
    s.bytesOut = m_bytesOut.load();
    s.framesOut = m_framesOut.load();
    s.responses = m_responses.load();
    s.site = m_site.figures();
    return s;
}

void ClientServer::countByStream(std::map<std::string, std::array<size_t, 3>>& counts) {
    std::lock_guard<std::mutex> l(m_lock);
    // The index is 0 for http, 1 for https and 2 for tcp. A stream name new to the map starts with
    // three zeros, and the counts are added to whatever the caller's map already holds.
    for (auto& c : m_clients)
        ++counts[c.second->media->name()][c.second->tls ? 1 : c.second->http ? 0 : 2];
}

void ClientServer::closeStream(const std::shared_ptr<Stream>& stream) {
    // The identifiers are collected first because dropClient locks m_lock itself, which is not
    // recursive, and erases from the map walked here. One whose client has gone by then is ignored
    // there.
    std::vector<long> ids;
    {
        std::lock_guard<std::mutex> l(m_lock);
        for (auto& c : m_clients)
            if (c.second->media == stream)
                ids.push_back(c.first);
    }
    for (const long id : ids)
        dropClient(id, "closed: its stream ended");
}

int ClientServer::handle_input(int fd) {
    // The port tests come first because a listener that is off has no descriptor to compare. A
    // descriptor that is neither a listener's nor a served client's goes to readRequest, which
    // does nothing when it is not pending either.
    if (m_httpPort >= 0 && fd == m_http.GetHandle())
        acceptAll(m_http, true);
    else if (m_tcpPort >= 0 && fd == m_tcp.GetHandle())
        acceptAll(m_tcp, false);
    else if (m_tls && fd == m_tls->handle())
        acceptTls();
    else if (!watchClient(fd))
        return readRequest(fd);
    return 0;
}

int ClientServer::handle_input_timeout(int fd) {
    // takePending gives a client to one caller only, so a timeout that comes after the client was
    // taken out neither counts nor closes anything.
    if (std::unique_ptr<Client> c = takePending(fd)) {
        RemoveSock(c->sock());
        ++m_timedOut;
        sayInfo("client %s (%s) sent no complete request within %u ms, closed", c->peer.c_str(), c->kind(),
                m_options.requestTimeoutMs);
    }
    return 0;
}

int ClientServer::handle_output(int fd) {
    Client* c = pendingClient(fd);
    if (!c)
        return -1;
    // Goes on with an answer that takeRequests could not write whole; how far it got is kept in
    // the response itself.
    const int w = writeResponse(*c);
    if (w == 0)
        return 0; // on with the send timeout
    if (w < 0 || !c->response.keepAlive) {
        closePending(fd);
        return -1;
    }
    // Whole: the connection waits for its next request again.
    c->response = HttpResponse();
    // The next head's deadline counts from the end of this answer, so the time a slow answer took
    // is not charged to the next request.
    c->waitingSince = std::chrono::steady_clock::now();
    // Back from Write to Read before takeRequests runs, since that may switch to Write again for
    // the next answer.
    UnregisterSock(c->sock(), Darazad::Quorix::MASK_WRITE);
    RegisterSock(c->sock(), Darazad::Quorix::MASK_READ, requestTimeLeftUs(fd, *c));
    // Heads sent ahead may already be in c->request, and no new Read event would announce them, so
    // they are answered now.
    return takeRequests(fd, *c);
}

int ClientServer::handle_output_timeout(int fd) {
    if (Client* c = pendingClient(fd)) {
        // Counted and logged before closePending, which destroys the client that c points to.
        ++m_dropped;
        sayWarn("client %s (%s) dropped: its answer stalled past the send timeout", c->peer.c_str(), c->kind());
        closePending(fd);
    }
    return 0;
}

int ClientServer::handle_message(long sender, unsigned int type, long) {
    // startStream asked for these messages with WaitException, and `sender` is the key of
    // m_clients. No reason is passed, so dropClient tells a stalled client from one that left.
    if (type == Darazad::Quorix::MSG_FAILURE)
        dropClient(sender);
    return 0;
}

bool ClientServer::openListener(CSockAcceptor& acceptor, int port, int& bound, const char* what) {
    // A listener that is off is a success. `bound` keeps its -1, which handle_input and stop()
    // take to mean that there is no such listener.
    if (port < 0)
        return true;
    if (!listenOn(
            m_options.bind, port, what, acceptor,
            [&](const Darazad::Quorix::CSockAddr& local, bool v6only) { return acceptor.Open(local, v6only); }, bound))
        return false;
    if (RegisterSock(acceptor, Darazad::Quorix::MASK_READ, 0) != 0) {
        sayError("cannot register the %s listener", what);
        return false;
    }
    return true;
}

bool ClientServer::openTls() {
    if (!m_options.tls())
        return true;
    m_tls = std::make_unique<TlsListener>();
    if (!m_tls->open(m_options))
        return false;
    if (RegisterSock(m_tls->acceptor(), Darazad::Quorix::MASK_READ, 0) != 0) {
        sayError("cannot register the HTTPS listener");
        return false;
    }
    return true;
}

void ClientServer::acceptAll(CSockAcceptor& acceptor, bool http) {
    // One event may stand for several connections, so this accepts until Accept fails; the Client
    // made for that last try is simply destroyed.
    for (;;) {
        auto c = std::make_unique<Client>();
        CSockAddrStorage remote;
        if (acceptor.Accept(c->stream, &remote) != 0)
            return;
        c->stream.SetSockNoDelay(true);
        c->peer = peerText(remote);
        c->http = http;
        // A raw TCP client sends no request, so it never becomes pending: it gets the default
        // stream, with an empty head because nothing goes before the media.
        if (!http) {
            serve(std::move(c), kDefaultStream, std::string());
            continue;
        }
        addPending(std::move(c));
    }
}

// HTTPS connections come with their handshake done.
void ClientServer::acceptTls() {
    std::string peer;
    while (std::unique_ptr<Darazad::Quorix::CSslAsyncStream> s = m_tls->accept(peer)) {
        auto c = std::make_unique<Client>();
        c->tls = std::move(s);
        c->peer = peer;
        c->http = true;
        addPending(std::move(c));
    }
}

// An HTTP or HTTPS client waits here, registered for Read, until its request
// head is in; the guard bounds how many do.
void ClientServer::addPending(std::unique_ptr<Client> c) {
    // Both are taken now because c is empty once it has moved into the table.
    const int fd = c->sock().GetHandle();
    Client* raw = c.get();
    {
        std::lock_guard<std::mutex> l(m_lock);
        // The guard and the table change in one locked step here and in takePending, so that both
        // know the same descriptors.
        const int shed = m_guard.admit(fd, addressOf(c->peer));
        m_pending[fd] = std::move(c);
        // The shed connection's own callback sees the end and cleans up
        // (it may be running on another worker right now).
        if (shed >= 0 && m_pending.count(shed)) {
            ::shutdown(shed, SHUT_RDWR);
            ++m_shed;
        }
    }
    // Registered only once the table has the client, since a callback may run on another worker at
    // once and must find it. The product is made in 64 bits and capped: 3,000,000 ms would be
    // 3,000,000,000 us, more than an int holds, and becomes 2,147,483,647. If registering fails,
    // the client is taken out and destroyed right here.
    if (RegisterSock(raw->sock(), Darazad::Quorix::MASK_READ,
                     static_cast<int>(std::min<uint64_t>(m_options.requestTimeoutMs * 1000ull, INT32_MAX))) != 0)
        takePending(fd);
}

int ClientServer::readRequest(int fd) {
    Client* c = pendingClient(fd);
    // While an answer is unfinished the bytes are left in the socket, so a client's requests are
    // answered one at a time and in order.
    if (!c || !c->response.done())
        return 0;
    // Only this callback touches a pending client (the reactor runs one
    // socket's callbacks one at a time).
    char buf[2048];
    for (;;) {
        const int n = c->recv(buf, sizeof buf);
        if (n < 0) { // closed before asking for anything (more)
            closePending(fd);
            return 0;
        }
        if (n == 0)
            break;
        c->request.append(buf, static_cast<size_t>(n));
        // The limit holds only while no complete head is in, as a complete one may be followed by
        // further requests. It is checked after each read, so an incomplete head exceeds it by at
        // most one buffer, 2048 bytes.
        if (c->request.size() > kMaxRequestHead && !requestHeadComplete(c->request)) {
            // Taken out and unregistered before the answer is sent, so that no callback or timeout
            // finds the client while refuse() writes. The plain pointer c is dead after refuse().
            std::unique_ptr<Client> owned = takePending(fd);
            RemoveSock(owned->sock());
            refuse(std::move(owned),
                   textResponse(false, 431, "Request Header Fields Too Large", "request head too large\n"),
                   "request head too large");
            return 0;
        }
    }
    return takeRequests(fd, *c);
}

int ClientServer::takeRequests(int fd, Client& c) {
    while (requestHeadComplete(c.request)) {
        HttpRequest r;
        if (!parseRequest(c.request, r)) {
            std::unique_ptr<Client> owned = takePending(fd);
            RemoveSock(owned->sock());
            refuse(std::move(owned), textResponse(false, 400, "Bad Request", "bad request\n"), "bad request");
            return 0;
        }
        // Only the head is cut off; what follows it is the start of the next request and is looked
        // at in the next round.
        c.request.erase(0, r.headSize);
        if (r.method != "GET" && r.method != "HEAD") {
            std::unique_ptr<Client> owned = takePending(fd);
            RemoveSock(owned->sock());
            refuse(std::move(owned),
                   textResponse(r.http10, 405, "Method Not Allowed", "only GET and HEAD\n", "Allow: GET, HEAD"),
                   "method not allowed");
            return 0;
        }
        HttpSite::Outcome out = m_site.respond(r, c.peer);
        if (!out.refusal.empty())
            sayInfo("client %s (%s): %s", c.peer.c_str(), c.kind(), out.refusal.c_str());
        // serveStream takes the client out of the table and may destroy it, so c must not be
        // touched after the call.
        if (out.stream) {
            serveStream(fd, r, out.stream);
            return 0;
        }
        c.response = std::move(out.response);
        const int w = writeResponse(c);
        // closePending destroys c. Without keep-alive the connection ends after this answer, even
        // if further heads are already in the buffer.
        if (w < 0 || (w > 0 && !c.response.keepAlive)) {
            closePending(fd);
            return 0;
        }
        if (w == 0) { // the rest when the socket takes it
            const int sendUs = static_cast<int>(std::min<uint64_t>(m_options.sendTimeoutMs * 1000ull, INT32_MAX));
            // With Read off, a client that does not take its answer cannot pile up more requests
            // here; they wait in the socket until handle_output has written the rest.
            UnregisterSock(c.sock(), Darazad::Quorix::MASK_READ);
            RegisterSock(c.sock(), Darazad::Quorix::MASK_WRITE, sendUs);
            return sendUs;
        }
        c.response = HttpResponse();
        c.waitingSince = std::chrono::steady_clock::now();
    }
    return requestTimeLeftUs(fd, c);
}

int ClientServer::writeResponse(Client& c) {
    while (!c.response.done()) {
        iovec vec[2];
        // unsent() is asked anew after each write, so a short write needs no care: of 1000 bytes
        // with 600 taken, `sent` becomes 600 and the next round offers the last 400. Since `sent`
        // outlives the call, handle_output can go on where this stopped.
        const int n = c.response.unsent(vec);
        const int w = c.writev(vec, n);
        if (w <= 0)
            return w;
        c.response.sent += static_cast<size_t>(w);
        c.bytes += static_cast<uint64_t>(w);
        m_bytesOut += static_cast<uint64_t>(w);
    }
    // Reached once for each answer, when its last byte is out; m_bytesOut, by contrast, also has
    // the bytes of answers that were cut off.
    ++m_responses;
    return 1;
}

// One deadline for each request head, however its bytes trickle in.
int ClientServer::requestTimeLeftUs(int fd, const Client& c) {
    const auto deadline = c.waitingSince + std::chrono::milliseconds(m_options.requestTimeoutMs);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts to whole milliseconds, so less than 1 ms left counts as expired. The timeout
    // handler destroys the client, and c is dead after it.
    if (left.count() <= 0) { // bytes came before the timer could fire
        handle_input_timeout(fd);
        return 0;
    }
    // The reactor counts whole milliseconds.
    return static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX / 1000) * 1000);
}

Client* ClientServer::pendingClient(int fd) {
    // The pointer is used after this lock is released, so a pending client may be destroyed only
    // by its own socket's callbacks: shedding just shuts the socket down, and stop() clears the
    // table after the last callback.
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_pending.find(fd);
    return it == m_pending.end() ? nullptr : it->second.get();
}

void ClientServer::closePending(int fd) {
    // Unregistered while the descriptor is still open: once the client is destroyed, the system
    // may give the same number to a new connection.
    if (std::unique_ptr<Client> gone = takePending(fd))
        RemoveSock(gone->sock());
}

bool ClientServer::watchClient(int fd) {
    long id;
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_clientFds.find(fd);
        if (it == m_clientFds.end())
            return false;
        auto client = m_clients.find(it->second);
        // The lock is held during the look at the socket: dropClient takes a client out under the
        // same lock before closing it, so the descriptor still belongs to this client.
        const bool ended = (client != m_clients.end() && client->second->tls) ? tlsHungUp(fd, l) : drainedToEnd(fd);
        if (!ended)
            return true;
        id = it->second;
    }
    // Called after the lock is released, because dropClient takes it again.
    dropClient(id);
    return true;
}

// A TLS session is written by the sender's thread and has no lock of its
// own, and raw reads would cut its records: only the peer's hang-up is
// looked at. A client that sends records while being served is no longer
// watched (its stream goes on; a broken connection still fails the sender).
bool ClientServer::tlsHungUp(int fd, const std::lock_guard<std::mutex>&) {
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) < 0)
        return false;
    // Tested before POLLIN, since a peer that hangs up makes the socket readable too and would
    // otherwise just lose its watch.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    if (p.revents & POLLIN) {
        auto it = m_clientFds.find(fd);
        // at() finds the client because watchClient has just looked it up under this same lock.
        // Only the descriptor's entry goes; the one in m_clients stays, so a failure of the sender
        // still finds the client.
        RemoveSock(m_clients.at(it->second)->sock());
        m_clientFds.erase(it);
    }
    return false;
}

void ClientServer::serveStream(int fd, const HttpRequest& r, const std::shared_ptr<Stream>& stream) {
    // No longer pending; a client that gets the stream is registered again
    // by startStream, to watch for its hang-up (the sender writes without
    // the reactor).
    std::unique_ptr<Client> c = takePending(fd);
    RemoveSock(c->sock());
    // HEAD gets the head alone. The connection closes when c goes out of scope, and the client is
    // never counted as served.
    if (r.method == "HEAD") {
        const std::string head = streamResponseHead(r);
        c->sendAll(head.data(), static_cast<unsigned int>(head.size()), kErrorSendUs);
        return;
    }
    c->media = stream;
    startStream(std::move(c), streamResponseHead(r));
}

// A raw TCP client: the stream, or the connection closed at once.
void ClientServer::serve(std::unique_ptr<Client> c, const std::string& name, const std::string& head) {
    if (m_keys.readKeysNeeded()) {
        sayInfo("client %s (%s) closed: read keys are needed, and a raw TCP client cannot give one", c->peer.c_str(),
                c->kind());
        return;
    }
    std::shared_ptr<Stream> stream = m_streams.find(name);
    // A stream that closes just after this test is caught at the end of startStream.
    if (!stream || stream->closed()) {
        sayInfo("client %s (%s) closed: nobody publishes the stream %s now", c->peer.c_str(), c->kind(), name.c_str());
        return;
    }
    c->media = std::move(stream);
    startStream(std::move(c), head);
}

void ClientServer::refuse(std::unique_ptr<Client> c, const std::string& response, const char* why) {
    // The client is owned here, so its connection closes on return whether or not the answer got
    // through; the result of the send is not looked at.
    c->sendAll(response.data(), static_cast<unsigned int>(response.size()), kErrorSendUs);
    sayInfo("client %s (%s): %s", c->peer.c_str(), c->kind(), why);
}

void ClientServer::startStream(std::unique_ptr<Client> c, const std::string& head) {
    CMediaStreamSender* s = CMediaStreamSender::Create();
    s->Attach(&c->sock());
    s->SetStartAtHeldKeyFrame(c->media->instantStart());
    // The sender counts whole seconds.
    s->SetSendTimeout((m_options.sendTimeoutMs + 999) / 1000);
    s->WaitException(GetID());
    Client* raw = c.get();
    std::shared_ptr<void> ticket = m_senders->ticket();
    // The callback keeps a plain pointer to the client, so the sender must be out of the buffer
    // and detached before the Client is destroyed, as dropClient and stop() do.
    s->AttachSendProc(CMediaStreamSender::SendProc([this, raw, ticket](CMediaPacket*, int, int frameBytes) {
        raw->bytes += static_cast<uint64_t>(frameBytes);
        m_bytesOut += static_cast<uint64_t>(frameBytes);
        ++m_framesOut;
    }));
    if (!head.empty()) {
        // A fresh socket takes a response head at once; should it not, the
        // rest goes out before the first frame.
        const int w = c->send(head.data(), static_cast<unsigned int>(head.size()));
        if (w > 0 && static_cast<size_t>(w) < head.size())
            s->SendOtherData(head.data() + w, static_cast<int>(head.size() - static_cast<size_t>(w)));
        c->bytes += head.size();
        m_bytesOut += head.size();
    }
    c->sender = s;
    const long id = s->GetID();
    sayInfo("client %s (%s) joined %s, starts at the %s key frame", c->peer.c_str(), c->kind(),
            c->media->name().c_str(), c->media->instantStart() ? "newest" : "next");
    Stream& stream = *c->media;
    {
        // Registering and filling both tables is one locked step, so a hang-up reported at once
        // waits in watchClient until the entries are there. If registering fails the client is
        // served all the same, only without that watch.
        std::lock_guard<std::mutex> l(m_lock);
        const int fd = c->sock().GetHandle();
        if (RegisterSock(c->sock(), Darazad::Quorix::MASK_READ, 0) == 0)
            m_clientFds[fd] = id;
        m_clients[id] = std::move(c);
    }
    ++m_served;
    // Outside m_lock, because the buffer's lock must not be taken under it. Frames can go out from
    // here on, so the sender is fully set up by now.
    stream.buffer().AddSender(s);
    // Closed meanwhile: closeStream may have looked before this client was in.
    if (stream.closed())
        dropClient(id, "closed: its stream ended");
}

std::unique_ptr<Client> ClientServer::takePending(int fd) {
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_pending.find(fd);
    if (it == m_pending.end())
        return nullptr;
    std::unique_ptr<Client> c = std::move(it->second);
    m_pending.erase(it);
    // Without this the guard would go on counting a connection that is gone, under a number that a
    // new one may get.
    m_guard.remove(fd);
    return c;
}

void ClientServer::dropClient(long senderId, const char* why) {
    std::unique_ptr<Client> c;
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_clients.find(senderId);
        // A failure message, a hang-up and the end of the stream can all name the same client. The
        // first caller takes it out; the others stop here, so it is closed and counted once.
        if (it == m_clients.end())
            return;
        c = std::move(it->second);
        m_clients.erase(it);
        m_clientFds.erase(c->sock().GetHandle());
        RemoveSock(c->sock());
    }
    // Sampled before the sender is detached and closed, while the socket still shows the state in
    // which the client was taken out.
    const bool stuck = stalled(c->sock().GetHandle());
    // Out of the buffer first: after that no round writes to the socket,
    // which closes with the client object.
    c->media->buffer().DelSender(c->sender);
    c->sender->Detach();
    c->sender->Close();
    // A given reason wins over the socket's state: a client whose stream ended counts as left even
    // if its socket was full.
    if (why) {
        ++m_left;
        sayInfo("client %s (%s) %s, %llu bytes in %.1f s", c->peer.c_str(), c->kind(), why,
                static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    } else if (stuck) {
        ++m_dropped;
        sayWarn("client %s (%s) dropped: stalled past the send timeout, %llu bytes in %.1f s", c->peer.c_str(),
                c->kind(), static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    } else {
        ++m_left;
        sayInfo("client %s (%s) left, %llu bytes in %.1f s", c->peer.c_str(), c->kind(),
                static_cast<unsigned long long>(c->bytes.load()), secondsSince(c->since));
    }
}

} // namespace LiveRelay
