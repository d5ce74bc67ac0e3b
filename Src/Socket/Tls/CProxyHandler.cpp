#include <Quorix/CProxyHandler.h>

#include "Core/CNetSock.h"
#include "Core/HandlerState.h"
#include "Socket/Plain/SockReactor.h"
#include "Socket/Tls/SslAsyncData.h"
#include "Socket/Tls/SslStreamData.h"

#include <Quorix/CSslAsyncStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;

// Lock order: SProxyHandlerData::mu, then the reactor's locks (see SslAsyncData.h).

namespace {

// What a callback asks of the application once the proxy's lock is released.
enum class Tell { Nothing, Output, Exception, OutputTimeout };

// Calls the application's handler `id` on this thread with a reference held;
// -1 after the "not found" line `missing` when it has gone.
int call_user(int64_t id, Tell what, int fd, const void* self, const char* missing) {
    CNetHandler* user = LookupHandler(id);
    if (user == nullptr) {
        OSTRA_LOG(LOG_ERROR, missing, self, static_cast<long long>(id), static_cast<void*>(nullptr));
        return -1;
    }
    int r = -1;
    switch (what) {
    case Tell::Output:
        r = user->handle_output(fd);
        break;
    case Tell::Exception:
        r = user->handle_exception(fd);
        break;
    case Tell::OutputTimeout:
        r = user->handle_output_timeout(fd);
        break;
    case Tell::Nothing:
        break;
    }
    user->DecRef();
    return r;
}

} // namespace

CProxyHandler::CProxyHandler() : m_data(new SProxyHandlerData) {}

CProxyHandler::~CProxyHandler() { delete m_data; }

int CProxyHandler::handle_output(int fd) {
    SProxyHandlerData& p = *m_data;
    int64_t user_id = 0;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        CSslAsyncStream* s = p.m_sslstream;
        if (s == nullptr) {
            OSTRA_LOG(LOG_ERROR, "this:%p %s : Connect failed!, m_sslstream :%p\n", static_cast<void*>(this),
                      "Darazad::Quorix::CProxyHandler::handle_output", static_cast<void*>(s));
            return -1;
        }
        if (fd != s->GetHandle())
            return 0;
        SSslAsyncStreamData& d = *s->m_data;
        if (d.mode.load() == SSL_ASYNC_HANDSHAKE && d.engine.m_data->m_ssl != nullptr)
            return step_locked(); // a handshake step that waited for writability
        if (d.m_stream->GetConnectStatus() != 0) {
            d.connect_status = -1;
            hand_over_locked();
            return -1;
        }
        CNetSock::generalUnregisterSock(this, ReactorRef(*s), MASK_WRITE);
        if (s->initSslSession() != 0) {
            d.connect_status = -1;
            CNetSock::generalRemoveSock(this, ReactorRef(*s));
            d.mode = SSL_ASYNC_USER;
            user_id = p.user_id;
        } else {
            return step_locked();
        }
    }
    notify(user_id, fd);
    return -1;
}

int CProxyHandler::handle_input(int fd) {
    SProxyHandlerData& p = *m_data;
    std::lock_guard<std::mutex> lock(p.mu);
    CSslAsyncStream* s = p.m_sslstream;
    if (s == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : Connect failed!, m_sslstream :%p\n", static_cast<void*>(this),
                  "Darazad::Quorix::CProxyHandler::handle_input", static_cast<void*>(s));
        return -1;
    }
    if (fd != s->GetHandle())
        return 0;
    step_locked();
    return 0;
}

int CProxyHandler::handle_exception(int fd) { return forward(fd, 0); }

int CProxyHandler::handle_input_timeout(int fd) { return forward(fd, 1); }

int CProxyHandler::handle_output_timeout(int fd) { return forward(fd, 2); }

// The stream's destructor has already let go of the proxy (SslAsyncData.h):
// nothing is left to hand over.
int CProxyHandler::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

void CProxyHandler::registerNotifyUser() {
    std::lock_guard<std::mutex> lock(m_data->mu);
    if (m_data->m_sslstream != nullptr)
        hand_over_locked();
}

void CProxyHandler::notifyUser(int fd) {
    int64_t user_id = 0;
    {
        std::lock_guard<std::mutex> lock(m_data->mu);
        CSslAsyncStream* s = m_data->m_sslstream;
        if (s == nullptr)
            return;
        CNetSock::generalRemoveSock(this, ReactorRef(*s));
        s->m_data->mode = SSL_ASYNC_USER;
        user_id = m_data->user_id;
    }
    notify(user_id, fd);
}

// One handshake step; the registration follows what the step waits for,
// and the end of the handshake (either way) hands the stream over. 0 keeps
// the registration's timeout running anew, -1 cancels it.
int CProxyHandler::step_locked() {
    CSslAsyncStream* s = m_data->m_sslstream;
    SSslAsyncStreamData& d = *s->m_data;
    const int r = s->Connect();
    if (r == -2) {
        const unsigned int want = d.want_write ? MASK_WRITE : MASK_READ;
        CNetSock::generalUnregisterSock(this, ReactorRef(*s), want ^ (MASK_READ | MASK_WRITE));
        CNetSock::generalRegisterSock(this, ReactorRef(*s), want, m_data->user_timeout);
        return 0;
    }
    hand_over_locked();
    return r == 0 ? 0 : -1;
}

// The proxy's registration becomes the application's Write registration, in
// place when both handlers are of one pool.
void CProxyHandler::hand_over_locked() {
    SProxyHandlerData& p = *m_data;
    CSslAsyncStream* s = p.m_sslstream;
    CNetHandler* user = LookupHandler(p.user_id);
    s->m_data->mode = SSL_ASYNC_USER;
    if (user == nullptr) {
        CNetSock::generalRemoveSock(this, ReactorRef(*s));
        OSTRA_LOG(LOG_ERROR, "this:%p registerNotifyUser obj_id:%I64d, handle sock net event not found obj: %p\n",
                  static_cast<void*>(this), static_cast<long long>(p.user_id), static_cast<void*>(p.user));
        return;
    }
    const int took = CNetSock::ParkSock(this, ReactorRef(*s)) == 0
                         ? CNetSock::TakeOverSock(user, ReactorRef(*s), MASK_WRITE, p.user_timeout)
                         : 1;
    if (took == 1) {
        CNetSock::generalRemoveSock(this, ReactorRef(*s));
        CNetSock::generalRegisterSock(user, ReactorRef(*s), MASK_WRITE, p.user_timeout);
    }
    user->DecRef();
}

void CProxyHandler::notify(int64_t user_id, int fd) {
    call_user(user_id, Tell::Output, fd, this,
              "this:%p notifyUser obj_id:%I64d, handle sock net event not found obj: %p\n");
}

// Events of the stream while the proxy holds it go to the application: an
// exception as one, any time-out as a Write time-out.
int CProxyHandler::forward(int fd, int which) {
    static const char* const kMissing[] = {
        "this:%p %s : handle_exception failed!, m_sslstream :%p\n",
        "this:%p %s : handle_input_timeout failed!, m_sslstream :%p\n",
        "this:%p %s : handle_output_timeout failed!, m_sslstream :%p\n",
    };
    static const char* const kMethods[] = {
        "Darazad::Quorix::CProxyHandler::handle_exception",
        "Darazad::Quorix::CProxyHandler::handle_input_timeout",
        "Darazad::Quorix::CProxyHandler::handle_output_timeout",
    };
    static const char* const kNotFound[] = {
        "this:%p handle_exception obj_id:%I64d, handle sock net event not found obj: %p\n",
        "this:%p handle_input_timeout obj_id:%I64d, handle sock net event not found obj: %p\n",
        "this:%p handle_output_timeout obj_id:%I64d, handle sock net event not found obj: %p\n",
    };
    int64_t user_id = 0;
    {
        std::lock_guard<std::mutex> lock(m_data->mu);
        CSslAsyncStream* s = m_data->m_sslstream;
        if (s == nullptr) {
            OSTRA_LOG(LOG_ERROR, kMissing[which], static_cast<void*>(this), kMethods[which], static_cast<void*>(s));
            return -1;
        }
        if (fd != s->GetHandle())
            return -1;
        user_id = m_data->user_id;
    }
    return call_user(user_id, which == 0 ? Tell::Exception : Tell::OutputTimeout, fd, this, kNotFound[which]);
}

} // namespace Quorix
} // namespace Darazad
