#pragma once

#include "Socket/Addr/AddrRecords.h"
#include "Socket/Addr/LeasedInstance.h"

#include <Darazad/Ostra/Mutex.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace Darazad {
namespace Ostra {
class CTimer;
}
namespace Quorix {

// Host names to numeric addresses without blocking the caller beyond a time
// limit. The platform resolver blocks, so each lookup runs on a timer thread
// of its own ("GetHostByName", one per request slot) while the caller polls
// for the answer every 10 ms. At most kSlots lookups run at a time.
//
// The family codes of ADDR_INFO and ADDR_RECORD are ADDR_FAMILY_* (2 and 23
// on every platform); they are turned into the platform's AF_* values only
// for the resolver call. Callers block: reactor threads must not resolve.
class CGetHostByName {
public:
    static constexpr int kSlots = 10;
    static constexpr unsigned int kSingleTimeoutMs = 3000;
    // Longest host name asked for: the DNS limit, plus one trailing dot.
    static constexpr size_t kMaxNameLen = 254;

    // The resolver, created on first use.
    static CGetHostByName* instance();
    // Called as the library creates and destroys its pools. The resolver
    // stays while the library still has pools, a lookup runs or a caller
    // waits; a lookup after a destroy creates it again.
    static void CreateInstance();
    static void DestroyInstance();

    // The first answer of the requested family, copied into `out` when it
    // fits into `outlen` bytes; waits at most kSingleTimeoutMs. Static so
    // that the call itself keeps the resolver alive, also when written
    // instance()->getAddrInfo(...).
    static bool getAddrInfo(const ADDR_INFO* request, sockaddr* out, unsigned int outlen);
    // Up to ADDR_RECORDS_MAX answers in the resolver's order, true with at
    // least one; waits at most `timeout_ms` (0: until the resolver answers).
    static bool getAddrInfoAll(const ADDR_INFO* request, ADDR_RECORDS* out, unsigned long long timeout_ms);

    // The platform resolver behind the lookups; tests put a stalling or
    // scripted one in its place. `lookup` has getaddrinfo's results (0 or an
    // EAI_* code), `release` frees what it returned. Null restores
    // getaddrinfo. Set it only while no lookup runs.
    struct NameService {
        int (*lookup)(const char* name, const addrinfo* hints, addrinfo** answers);
        void (*release)(addrinfo* answers);
    };
    static void SetNameService(const NameService* service);

    CGetHostByName(const CGetHostByName&) = delete;
    CGetHostByName& operator=(const CGetHostByName&) = delete;

private:
    friend class LeasedInstance<CGetHostByName>;
    struct Slot;

    CGetHostByName();
    ~CGetHostByName();

    static bool checkRequest(const ADDR_INFO* request, const void* out, const char* func);
    static void onConvert(unsigned long slot);
    static void onConvertAll(unsigned long slot);

    int addRequest(const ADDR_INFO& request);
    int addRequestAll(const ADDR_INFO& request);
    int claim(const ADDR_INFO& request, void (*worker)(unsigned long));
    // The name and hints of a slot's request, copied under the lock.
    void request_of(int slot, std::string& name, int& family, int& socktype);
    void convert(int slot);
    void convertAll(int slot);
    // 1 collected, 0 not finished yet, -1 failed (the slot is given back
    // unless the lookup is still running).
    int getAddr(int slot, sockaddr* out, unsigned int outlen);
    int getAddrAll(int slot, ADDR_RECORDS* out);
    void giveUp(int slot);
    bool idle();
    static bool addrTostr(int af, const sockaddr* address, char* text);

    Ostra::CMutex m_lock; // guards the slots
    std::unique_ptr<Slot[]> m_slots;
};

} // namespace Quorix
} // namespace Darazad
