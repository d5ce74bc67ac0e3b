/*
 * Times one TCP connect and reports it to a shared request. StartSession stores the start time and
 * arms write readiness; one of the reactor callbacks then takes the socket off the reactor and
 * hands the outcome to decided, which updates the request under its lock. Finish ends the probe
 * from the owner's side, and the object is deleted in handle_close.
 */
#include "Socket/Reach/CNetCheck.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>
#include <Quorix/CSockAddr.h>
#include <Quorix/Types.h>

#include <climits>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

CNetCheck::CNetCheck() : CNetHandler(0) { memset(m_ipstr, 0, sizeof m_ipstr); }

CNetCheck::~CNetCheck() = default;

int CNetCheck::StartSession(const CSockAddr& addr, const char* ipstr, int family,
                            const std::shared_ptr<NetCheckRequest>& request, uint64_t generation,
                            unsigned long long timeout_ms) {
    size_t len = strnlen(ipstr, sizeof m_ipstr);
    // strnlen reaches the full size only when no terminator fits, so past this test len + 1 bytes
    // include the terminator.
    if (len == sizeof m_ipstr)
        return -1; // a cut address text would name another host
    memcpy(m_ipstr, ipstr, len + 1);
    m_family = family;
    m_start_us = Ostra::CTime::getCurrentMicroSecond();
    if (!request) {
        OSTRA_LOG(LOG_WARN, "CNetCheck::StartSession failed, request :%p!\n", static_cast<void*>(request.get()));
        return -1;
    }
    m_request = request;
    m_generation = generation;
    if (m_stream.Connect(addr, nullptr) != 0) {
        OSTRA_LOG(LOG_WARN, "CNetCheck::Connect failed!\n");
        return -1;
    }
    unsigned long long timeout_us = timeout_ms * 1000ull;
    // The reactor takes an int of microseconds. 2147483 ms still fits as 2147483000; 2147484 ms
    // would not, so longer limits become INT_MAX, about 35 minutes.
    if (timeout_ms > INT_MAX / 1000)
        timeout_us = INT_MAX;
    if (RegisterSock(m_stream, MASK_WRITE, static_cast<int>(timeout_us)) != 0) {
        OSTRA_LOG(LOG_WARN, "CNetCheck::RegisterSock failed, fd:%d!\n", m_stream.GetHandle());
        return -1;
    }
    return 0;
}

void CNetCheck::Finish() {
    // A probe whose StartSession never ran or failed early may hold no open socket; it is then
    // only closed.
    if (m_stream.IsValid())
        RemoveSock(m_stream);
    Close();
}

int CNetCheck::handle_output(int fd) {
    if (fd != m_stream.GetHandle())
        return 0;
    if (m_stream.GetConnectStatus() == -2) {
        OSTRA_LOG(LOG_WARN, "CNetCheck:: handle_output Connect failed!\n");
        RemoveSock(m_stream);
        decided(false);
        return -1;
    }
    RemoveSock(m_stream);
    m_connect_us = Ostra::CTime::getCurrentMicroSecond() - m_start_us;
    decided(true);
    return -1;
}

int CNetCheck::handle_exception(int fd) {
    if (fd != m_stream.GetHandle())
        return -1;
    OSTRA_LOG(LOG_WARN, "CNetCheck::Connection is exception!\n");
    RemoveSock(m_stream);
    decided(false);
    return -1;
}

int CNetCheck::handle_output_timeout(int fd) {
    if (fd != m_stream.GetHandle())
        return -1;
    OSTRA_LOG(LOG_WARN, "CNetCheck::Connection is timeout!\n");
    RemoveSock(m_stream);
    decided(false);
    return -1;
}

int CNetCheck::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

void CNetCheck::decided(bool connected) {
    NetCheckRequest& r = *m_request;
    Ostra::CGuard g(r.lock);
    // A freed slot has a new generation, so a late probe changes neither the counters nor the
    // result of the next request.
    if (r.generation != m_generation)
        return;
    if (!connected) {
        ++r.failed;
        return;
    }
    // Each probe measures from its own start, so the shortest connect wins, not the earliest to
    // complete: 12000 us replaces a held 15000 us, while an equal time leaves the held one.
    if (r.has_result && r.result_us <= m_connect_us)
        return;
    memcpy(r.result.ipstr, m_ipstr, sizeof r.result.ipstr);
    r.result.family = m_family;
    r.result_us = m_connect_us;
    r.has_result = true;
}

} // namespace Quorix
} // namespace Darazad
