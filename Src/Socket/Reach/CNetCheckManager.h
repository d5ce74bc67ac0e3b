#pragma once

#include "Socket/Addr/AddrRecords.h"
#include "Socket/Addr/LeasedInstance.h"

#include <cstdint>
#include <memory>

namespace Darazad {
namespace Quorix {

// The reachability filter: among several resolved addresses, the first that
// accepts a TCP connection on the target port. Each request races one
// non-blocking connect per candidate (CNetCheck probes on the public pool,
// launched by the request slot's one-shot timer thread "NetCheckManager")
// while the caller polls every 10 ms. At most kSlots requests run at a time.
// Callers block: reactor threads of the public pool must not filter.
class CNetCheckManager {
public:
    static constexpr int kSlots = 10;

    // The filter, created on first use.
    static CNetCheckManager* instance();
    // Called as the library creates and destroys its pools. A destroy while
    // a request runs leaves the filter in place; a use after a destroy
    // creates it again.
    static void CreateInstance();
    static void DestroyInstance();

    // Fills `chosen` (cleared first) with the candidate whose connection to
    // `port` completed first within `timeout_ms` (0: no limit; the wait then
    // also ends once every probe has failed). A single candidate, a lookup
    // other than for streams (`socktype` not 0), or a library without a
    // public pool to probe on, gives the first candidate at once. Static so
    // that the call itself keeps the filter alive.
    static bool FilterIP(const ADDR_RECORDS* records, ADDR_RECORD* chosen, unsigned short port, int socktype,
                         unsigned long long timeout_ms);

    CNetCheckManager(const CNetCheckManager&) = delete;
    CNetCheckManager& operator=(const CNetCheckManager&) = delete;

private:
    friend class LeasedInstance<CNetCheckManager>;
    struct Slot;

    CNetCheckManager();
    ~CNetCheckManager();

    static bool checkRecords(const ADDR_RECORDS* records, const ADDR_RECORD* chosen, const char* func);
    static void onTimerEntry(unsigned long slot);

    int addRequest(const ADDR_RECORDS& records, unsigned short port, unsigned long long timeout_ms);
    void onTimer(int slot);
    // 1 chosen, 0 not decided yet, -1 every probe failed (limit 0 only).
    int getResult(int slot, ADDR_RECORD* chosen);
    void cancel(int slot);
    bool idle();

    std::unique_ptr<Slot[]> m_slots;
};

} // namespace Quorix
} // namespace Darazad
