#pragma once

#include "Socket/Tls/SslOptions.h"

#include <openssl/ssl.h>

namespace Darazad {
namespace Quorix {

class CSockDgram;

// The private record of a CSslDgram. The UDP socket and the CSslDgram hold
// the same descriptor; the socket is detached from the CSslDgram before the
// socket is closed, so it is closed once.
struct SSslDgramData {
    SSL* m_ssl = nullptr;
    SSL_CTX* m_ctx = nullptr;
    CSockDgram* udp = nullptr;
    bool session_offered = false;
    unsigned int session_flags = 0; // bit 1: the client's session key has no port
    int handshake_ms = 0;           // option 4: bound of Connect, Accept and AcceptX; 0 none
    SslSettings settings;           // session mode, certificate, cipher list
};

} // namespace Quorix
} // namespace Darazad
