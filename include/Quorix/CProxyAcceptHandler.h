#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CSock;
class CSockAddr;
class CSockStream;
class CSslAsyncStream;
struct SProxyAcceptData;

/// The helper handler of a CSslAsyncAcceptor.
///
/// It holds the listening socket's registration, accepts connections, runs
/// their server handshakes and queues the finished ones for Accept(). Its
/// locks come before the reactor's (registrations are changed under them)
/// and are never held while the application's handler is called, so that
/// handler may call Accept(). Made and closed by its acceptor only; it frees
/// itself in handle_close(). Applications use CSslAsyncAcceptor, which
/// forwards to it.
class QUORIX_EXPORT CProxyAcceptHandler : public CNetHandler {
public:
    /// Made by CSslAsyncAcceptor.
    CProxyAcceptHandler();
    ~CProxyAcceptHandler() override;

    /// Accepts connections on the listening socket, or steps a handshake.
    /// @param fd the descriptor. @return as CNetHandler::handle_input().
    int handle_input(int fd) override;
    /// Drops a failed connection. @param fd the descriptor. @return as handle_input().
    int handle_exception(int fd) override;
    /// Drops a connection whose handshake ran out of time.
    /// @param fd the descriptor. @return ignored.
    int handle_input_timeout(int fd) override;
    /// Frees the proxy. @param self this proxy. @return 0.
    int handle_close(CNetHandler* self) override;

    /// CSslAsyncAcceptor::Accept(). @param[out] peer the peer's address, or null.
    /// @return a connection that finished its handshake, or null.
    CSslAsyncStream* Accept(CSockAddr* peer);
    /// CSslAsyncAcceptor::SetBacklog(). @param backlog finished connections kept.
    /// @return 0, or -1.
    int SetBacklog(unsigned int backlog);
    /// CSslAsyncAcceptor::SetPemPath(). @param dir the directory. @return 0, or -1.
    int SetPemPath(const char* dir);
    /// CSslAsyncAcceptor::SetCertVerityPeer(). @param verify true to require client certificates.
    void SetCertVerityPeer(bool verify);
    /// CSslAsyncAcceptor::SetOption().
    /// @param option the option id. @param type its type bits. @param value its value.
    /// @return 0, or -1 when a copy cannot be made.
    int SetOption(int option, int type, void* value);
    /// CSslAsyncAcceptor::SetOption() with a length.
    /// @param option the option id. @param type its type bits.
    /// @param value its value. @param len bytes of @p value.
    /// @return 0, or -1.
    int SetOption(int option, int type, void* value, int len);
    /// One server handshake step.
    /// @param stream the connection.
    /// @return 0 done, -1 in progress, -2 failed.
    int SslAccept(CSslAsyncStream* stream);
    /// @return true when as many finished connections wait as the backlog allows.
    bool checkBacklogIsFull();
    /// Tells the application's handler that a connection is ready to accept.
    void notifyUser();

    /// @name Registration hooks of the acceptor
    /// The acceptor's registrations with the application's handler are held
    /// by the proxy; each returns -1 (taken over).
    /// @{

    /// @param handler the application's handler. @param sock the acceptor.
    /// @param mask interest bits. @param timeout time limit in microseconds.
    /// @return -1.
    int doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout);
    /// @param handler the application's handler. @param sock the acceptor.
    /// @param mask bits to drop. @return -1.
    int doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask);
    /// @param handler the application's handler. @param sock the acceptor.
    /// @return -1.
    int doProxyRemoveSock(CNetHandler* handler, CSock& sock);
    /// @}

private:
    friend class CSslAsyncAcceptor;

    CSslAsyncStream* initSslSession(CSockStream* stream);
    int open_session(CSslAsyncStream* conn);
    void cleanUpTheQueue();
    void withdraw();
    int accept_new();
    int handshake_step(int fd);
    int drop(int fd, const char* line);
    bool backlog_full_locked();
    void resume_listener_locked();
    int handshake_ms();
    int set_accept_option(int option, int type);
    int call_user(int what, const char* missing);

    SProxyAcceptData* m_data;
};

} // namespace Quorix
} // namespace Darazad
