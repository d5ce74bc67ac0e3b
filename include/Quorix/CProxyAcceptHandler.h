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

// The helper handler of a CSslAsyncAcceptor: it holds the listening
// socket's registration, accepts connections, runs their server handshakes
// and queues the finished ones for Accept. Its locks come before the
// reactor's (registrations are changed under them) and are never held while
// the application's handler is called, so that handler may call Accept.
// Made and closed by its acceptor only; it frees itself in handle_close.
class QUORIX_EXPORT CProxyAcceptHandler : public CNetHandler {
public:
    CProxyAcceptHandler();
    ~CProxyAcceptHandler() override;

    int handle_input(int fd) override;
    int handle_exception(int fd) override;
    int handle_input_timeout(int fd) override;
    int handle_close(CNetHandler* self) override;

    CSslAsyncStream* Accept(CSockAddr* peer);
    int SetBacklog(unsigned int backlog);
    int SetPemPath(const char* dir);
    void SetCertVerityPeer(bool verify);
    int SetOption(int option, int type, void* value);
    int SetOption(int option, int type, void* value, int len);
    // One server handshake step: 0 done, -1 in progress, -2 failed.
    int SslAccept(CSslAsyncStream* stream);
    bool checkBacklogIsFull();
    void notifyUser();

    int doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout);
    int doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask);
    int doProxyRemoveSock(CNetHandler* handler, CSock& sock);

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
