#include "Socket/Addr/CGetHostByName.h"

#include "Core/NetThreadState.h"
#include "Core/StartupList.h"
#include "Socket/Addr/AddrText.h"
#include "Socket/Addr/PollWait.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Timer.h>
#include <Quorix/Types.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

struct CGetHostByName::Slot {
    std::string name;
    int family = ADDR_FAMILY_UNSPEC;
    int socktype = LOOKUP_SOCK_STREAM;
    sockaddr_in6 addr; // the single answer; large enough for either family
    unsigned int addrlen = 0;
    ADDR_RECORDS records;
    std::unique_ptr<Ostra::CTimer> worker;
    bool in_use = false;  // claimed and not yet collected or given up
    bool running = false; // the lookup runs; a fired one-shot timer no longer counts as running
    bool finished = false;
    bool succeeded = false;
};

namespace {

LeasedInstance<CGetHostByName>& resolvers() {
    static auto* holder = new LeasedInstance<CGetHostByName>;
    return *holder;
}

std::atomic<const CGetHostByName::NameService*> s_service{nullptr};

int platformSockType(int socktype) {
    switch (socktype) {
    case LOOKUP_SOCK_STREAM:
        OSTRA_LOG(LOG_INFO, "The Socktype is SOCK_STREAM!\n");
        return SOCK_STREAM;
    case LOOKUP_SOCK_DGRAM:
        OSTRA_LOG(LOG_INFO, "The Socktype is SOCK_DGRAM!\n");
        return SOCK_DGRAM;
    case LOOKUP_SOCK_RAW:
        OSTRA_LOG(LOG_INFO, "The Socktype is SOCK_RAW!\n");
        return SOCK_RAW;
    case SOCK_TYPE_ALL:
        OSTRA_LOG(LOG_INFO, "The Socktype is SOCK_TYPE_ALL!\n");
        return 0;
    default:
        OSTRA_LOG(LOG_WARN, "The Socktype is not specified, the default setting is SOCK_STREAM!\n");
        return SOCK_STREAM;
    }
}

int platformFamily(int family) {
    switch (family) {
    case ADDR_FAMILY_UNSPEC:
        OSTRA_LOG(LOG_INFO, "The ai_family is AF_UNSPEC!\n");
        return AF_UNSPEC;
    case ADDR_FAMILY_IPV4:
        OSTRA_LOG(LOG_INFO, "The ai_family is AF_INET!\n");
        return AF_INET;
    case ADDR_FAMILY_IPV6:
        OSTRA_LOG(LOG_INFO, "The ai_family is AF_INET6!\n");
        return AF_INET6;
    default:
        OSTRA_LOG(LOG_WARN, "The family is not specified, the default setting is AF_UNSPEC!\n");
        return AF_UNSPEC;
    }
}

// The answers of one resolver call, released with it.
class Answers {
public:
    Answers(const std::string& name, int family, int socktype, const char* func)
        : m_service(s_service.load(std::memory_order_acquire)) {
        addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = platformSockType(socktype);
        hints.ai_family = platformFamily(family);
        m_family = hints.ai_family;
        int rc = m_service ? m_service->lookup(name.c_str(), &hints, &m_list)
                           : getaddrinfo(name.c_str(), nullptr, &hints, &m_list);
        if (rc != 0) {
            int code = rc == EAI_SYSTEM ? errno : rc;
            OSTRA_LOG(LOG_WARN, "%s : getaddrinfo failed, errno:%d, %s!\n", func, code,
                      rc == EAI_SYSTEM ? strerror(code) : gai_strerror(rc));
            m_list = nullptr;
        }
    }
    ~Answers() {
        if (m_list == nullptr)
            return;
        if (m_service)
            m_service->release(m_list);
        else
            freeaddrinfo(m_list);
    }
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;

    const addrinfo* first() const { return m_list; }

    // An answer with an address of the asked family, or of either family
    // when none was asked. Other families never pass: a record must carry
    // IPv4 or IPv6.
    bool qualifies(const addrinfo* ai) const {
        if (ai->ai_addr == nullptr || fromPlatformFamily(ai->ai_family) < 0)
            return false;
        return m_family == AF_UNSPEC || ai->ai_family == m_family;
    }

private:
    const CGetHostByName::NameService* m_service;
    addrinfo* m_list = nullptr;
    int m_family = AF_UNSPEC;
};

void logTimeout() { OSTRA_LOG(LOG_WARN, "GetHostByName failed, request timeout!\n"); }

} // namespace

CGetHostByName::CGetHostByName() : m_slots(new Slot[kSlots]) {
    for (int i = 0; i < kSlots; ++i)
        m_slots[i].worker.reset(new Ostra::CTimer("GetHostByName"));
}

CGetHostByName::~CGetHostByName() = default;

CGetHostByName* CGetHostByName::instance() { return resolvers().get(); }

namespace {
// Made on the first pool creation, dropped once the public pool is gone and
// nobody uses it (outside the global lock: it joins its idle timer thread).
const StartupRegistration kStep(StartupOrder::kSocket + 10,
                                {"name resolver", nullptr, nullptr, &CGetHostByName::CreateInstance,
                                 &CGetHostByName::DestroyInstance});
} // namespace

void CGetHostByName::CreateInstance() { resolvers().get(); }

// Lookups need no pool: while any pool is left this is not the library's
// last teardown, and callers may be using the resolver right now.
void CGetHostByName::DestroyInstance() {
    resolvers().destroy([](CGetHostByName& r) { return NetThreadState::Pool(0) == nullptr && r.idle(); });
}

void CGetHostByName::SetNameService(const NameService* service) { s_service.store(service, std::memory_order_release); }

bool CGetHostByName::getAddrInfo(const ADDR_INFO* request, sockaddr* out, unsigned int outlen) {
    if (!checkRequest(request, out, __func__))
        return false;
    CGetHostByName* resolver = resolvers().acquire();
    bool ok = false;
    int slot = resolver->addRequest(*request);
    if (slot >= 0)
        ok = pollEvery10ms([&] { return resolver->getAddr(slot, out, outlen); }, kSingleTimeoutMs,
                           [&] {
                               resolver->giveUp(slot);
                               logTimeout();
                           });
    resolvers().release();
    return ok;
}

bool CGetHostByName::getAddrInfoAll(const ADDR_INFO* request, ADDR_RECORDS* out, unsigned long long timeout_ms) {
    if (out != nullptr)
        memset(out, 0, sizeof *out);
    if (!checkRequest(request, out, __func__))
        return false;
    CGetHostByName* resolver = resolvers().acquire();
    bool ok = false;
    int slot = resolver->addRequestAll(*request);
    if (slot >= 0)
        ok = pollEvery10ms([&] { return resolver->getAddrAll(slot, out); }, timeout_ms,
                           [&] {
                               resolver->giveUp(slot);
                               logTimeout();
                           });
    resolvers().release();
    return ok;
}

bool CGetHostByName::checkRequest(const ADDR_INFO* request, const void* out, const char* func) {
    if (request == nullptr || request->name == nullptr || out == nullptr) {
        OSTRA_LOG(LOG_WARN, "getAddrInfo failed, Invalid parameter, ADDR_INFO :%p, name :%p!\n",
                  static_cast<const void*>(request),
                  request ? static_cast<const void*>(request->name) : static_cast<const void*>(nullptr));
        return false;
    }
    // A shortened name would be another host's.
    if (strnlen(request->name, kMaxNameLen + 1) > kMaxNameLen) {
        OSTRA_LOG(LOG_WARN, "%s failed, Invalid parameter, the name is longer than %u characters!\n", func,
                  static_cast<unsigned int>(kMaxNameLen));
        return false;
    }
    return true;
}

int CGetHostByName::addRequest(const ADDR_INFO& request) { return claim(request, &CGetHostByName::onConvert); }

int CGetHostByName::addRequestAll(const ADDR_INFO& request) { return claim(request, &CGetHostByName::onConvertAll); }

int CGetHostByName::claim(const ADDR_INFO& request, void (*worker)(unsigned long)) {
    Ostra::CGuard g(m_lock);
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = m_slots[i];
        if (s.in_use || s.running)
            continue;
        s.name = request.name;
        s.family = request.family;
        s.socktype = request.socktype;
        memset(&s.addr, 0, sizeof s.addr);
        s.addrlen = 0;
        memset(&s.records, 0, sizeof s.records);
        s.finished = false;
        s.succeeded = false;
        s.in_use = true;
        s.running = true;
        if (!s.worker->start(worker, 0, 0, static_cast<unsigned long>(i))) {
            s.in_use = false;
            s.running = false;
            OSTRA_LOG(LOG_WARN, "getHostByName failed, the worker of slot %d did not start!\n", i);
            return -1;
        }
        return i;
    }
    OSTRA_LOG(LOG_WARN, "getHostByName failed, there is no more resouce to deal the request!\n");
    return -1;
}

// A running lookup keeps the resolver alive, so the instance is the one
// that started it.
void CGetHostByName::onConvert(unsigned long slot) { resolvers().current()->convert(static_cast<int>(slot)); }

void CGetHostByName::onConvertAll(unsigned long slot) { resolvers().current()->convertAll(static_cast<int>(slot)); }

void CGetHostByName::request_of(int slot, std::string& name, int& family, int& socktype) {
    Ostra::CGuard g(m_lock);
    const Slot& s = m_slots[slot];
    name = s.name;
    family = s.family;
    socktype = s.socktype;
}

void CGetHostByName::convert(int slot) {
    Slot& s = m_slots[slot];
    std::string name;
    int family, socktype;
    request_of(slot, name, family, socktype);
    sockaddr_in6 addr;
    unsigned int addrlen = 0;
    {
        Answers answers(name, family, socktype, __func__);
        for (const addrinfo* ai = answers.first(); ai != nullptr; ai = ai->ai_next) {
            if (!answers.qualifies(ai))
                continue;
            if (ai->ai_addrlen <= sizeof addr) {
                memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
                addrlen = ai->ai_addrlen;
            }
            break;
        }
    }
    s.worker->stop();
    Ostra::CGuard g(m_lock);
    if (addrlen > 0)
        memcpy(&s.addr, &addr, addrlen);
    s.addrlen = addrlen;
    s.succeeded = addrlen > 0;
    s.finished = true;
    s.running = false; // from here on the resolver may go away
}

void CGetHostByName::convertAll(int slot) {
    Slot& s = m_slots[slot];
    std::string name;
    int family, socktype;
    request_of(slot, name, family, socktype);
    ADDR_RECORDS records;
    memset(&records, 0, sizeof records);
    bool ok = true;
    {
        Answers answers(name, family, socktype, __func__);
        for (const addrinfo* ai = answers.first(); ai != nullptr; ai = ai->ai_next) {
            if (!answers.qualifies(ai))
                continue;
            if (records.numRecords == ADDR_RECORDS_MAX) {
                OSTRA_LOG(LOG_WARN, "The buffer too short to save the address information!\n");
                break;
            }
            ADDR_RECORD& record = records.records[records.numRecords];
            if (!addrTostr(ai->ai_family, ai->ai_addr, record.ipstr)) {
                OSTRA_LOG(LOG_WARN, "addrToStr failed\n");
                ok = false;
                break;
            }
            record.family = fromPlatformFamily(ai->ai_family);
            ++records.numRecords;
        }
    }
    s.worker->stop();
    Ostra::CGuard g(m_lock);
    s.succeeded = ok && records.numRecords > 0;
    if (s.succeeded)
        s.records = records;
    s.finished = true;
    s.running = false; // from here on the resolver may go away
}

int CGetHostByName::getAddr(int slot, sockaddr* out, unsigned int outlen) {
    Ostra::CGuard g(m_lock);
    Slot& s = m_slots[slot];
    if (!s.finished)
        return 0;
    s.in_use = false;
    if (!s.succeeded)
        return -1;
    if (s.addrlen > outlen) {
        OSTRA_LOG(LOG_ERROR, "GetHostByName failed, the buffer too short to save the address!\n");
        return -1;
    }
    memcpy(out, &s.addr, s.addrlen);
    return 1;
}

int CGetHostByName::getAddrAll(int slot, ADDR_RECORDS* out) {
    memset(out, 0, sizeof *out);
    Ostra::CGuard g(m_lock);
    Slot& s = m_slots[slot];
    if (!s.finished)
        return 0;
    s.in_use = false;
    if (!s.succeeded)
        return -1;
    *out = s.records;
    return 1;
}

// The slot stays taken while its lookup still runs.
void CGetHostByName::giveUp(int slot) {
    Ostra::CGuard g(m_lock);
    m_slots[slot].in_use = false;
}

bool CGetHostByName::idle() {
    Ostra::CGuard g(m_lock);
    for (int i = 0; i < kSlots; ++i) {
        if (m_slots[i].running)
            return false;
    }
    return true;
}

bool CGetHostByName::addrTostr(int af, const sockaddr* address, char* text) {
    bool ok;
    if (af == AF_INET) {
        sockaddr_in sa;
        memcpy(&sa, address, sizeof sa);
        ok = formatIPv4(sa.sin_addr, text, ADDR_RECORD_TEXT_LEN);
    } else if (af == AF_INET6) {
        sockaddr_in6 sa;
        memcpy(&sa, address, sizeof sa);
        ok = formatIPv6(sa.sin6_addr, text, ADDR_RECORD_TEXT_LEN);
    } else {
        OSTRA_LOG(LOG_WARN, "addrTostr faild, Invalid address family :%d\n", af);
        return false;
    }
    if (!ok)
        OSTRA_LOG(LOG_WARN, "inet_ntop_b error:%d, %s\n", ENOSPC, strerror(ENOSPC));
    return ok;
}

} // namespace Quorix
} // namespace Darazad
