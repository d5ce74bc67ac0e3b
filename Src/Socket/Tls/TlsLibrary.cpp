#include "Socket/Tls/TlsLibrary.h"

#include "Socket/Tls/CSessionCache.h"
#include "Socket/Tls/SslDgramServer.h"

#include <Quorix/CSslDgram.h>
#include <Quorix/CSslStream.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>

namespace Darazad {
namespace Quorix {

namespace {

void stop_at_exit() { tlsLibraryStop(); }

} // namespace

void tlsLibraryStart() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL 3 registers its own cleanup at exit here; ours comes after
        // and therefore runs first.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        std::atexit(stop_at_exit);
    });
}

void tlsLibraryStop() {
    CSslStream::s_session_cache_id.Clear();
    CSslStream::s_session_cache_ticket.Clear();
    CSslDgram::s_cli_sess_cache_id.Clear();
    CSslDgram::s_cli_sess_cache_ticket.Clear();
    dtlsServerCache().Clear();
}

} // namespace Quorix
} // namespace Darazad
