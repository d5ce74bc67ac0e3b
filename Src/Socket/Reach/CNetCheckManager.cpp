/*
 * Picks one of several addresses by racing TCP connects. FilterIP answers the trivial cases
 * itself; otherwise it leases the manager, claims a slot through addRequest and polls getResult.
 * The slot's timer thread runs onTimer, which launches the probes, and these write their outcome
 * into the slot's NetCheckRequest. Caller, timer thread and probes meet only under that request's
 * lock, and the generation number tells a live request from one that has ended. A slot can be
 * claimed again only when its caller has let it go and its starter has finished.
 */
#include "Socket/Reach/CNetCheckManager.h"

#include "Core/NetThreadState.h"
#include "Core/StartupList.h"
#include "Socket/Addr/PollWait.h"
#include "Socket/Reach/CNetCheck.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Timer.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

// Everything but the starter timer is guarded by the request's lock.
struct CNetCheckManager::Slot {
    // Shared with the probes, each of which holds a reference, so a probe that outlives the
    // request still finds its lock and generation.
    std::shared_ptr<NetCheckRequest> request = std::make_shared<NetCheckRequest>();
    unsigned short port = 0;
    unsigned long long timeout_ms = 0;
    ADDR_RECORDS records;
    std::unique_ptr<Ostra::CTimer> starter;
    bool in_use = false;   // claimed by a caller
    bool starting = false; // the starter runs; the slot cannot be claimed meanwhile
    bool started = false;  // every probe of the request is launched
    // Indexed like the candidates; an entry stays null when its candidate did not resolve or its
    // connect could not be started.
    CNetCheck* probes[ADDR_RECORDS_MAX] = {};

    // Closes the probes and frees the slot; late probes of this request no
    // longer count.
    void free_locked() {
        for (CNetCheck*& probe : probes) {
            if (probe != nullptr)
                probe->Finish();
            probe = nullptr;
        }
        in_use = false;
        started = false;
        // Still under the lock, so a probe waiting in decided sees the new number as soon as it
        // gets in, and a running onTimer stops launching.
        ++request->generation;
    }
};

namespace {

LeasedInstance<CNetCheckManager>& managers() {
    // Allocated and never deleted, so the holder stays usable while other static objects are
    // destroyed at exit.
    static auto* holder = new LeasedInstance<CNetCheckManager>;
    return *holder;
}

} // namespace

CNetCheckManager::CNetCheckManager() : m_slots(new Slot[kSlots]) {
    for (int i = 0; i < kSlots; ++i)
        m_slots[i].starter.reset(new Ostra::CTimer("NetCheckManager"));
}

// Defined here because the unique_ptr to the slots needs the complete Slot type to delete them.
CNetCheckManager::~CNetCheckManager() = default;

CNetCheckManager* CNetCheckManager::instance() { return managers().get(); }

namespace {
// Made on the first pool creation, dropped once the public pool is gone and
// nobody uses it (outside the global lock: it joins its idle timer thread).
const StartupRegistration kStep(StartupOrder::kSocket + 20,
                                {"reachability checks", nullptr, nullptr, &CNetCheckManager::CreateInstance,
                                 &CNetCheckManager::DestroyInstance});
} // namespace

void CNetCheckManager::CreateInstance() { managers().get(); }

void CNetCheckManager::DestroyInstance() {
    // Slots that are claimed or still launching make idle false, which keeps the instance.
    managers().destroy([](CNetCheckManager& m) { return m.idle(); });
}

bool CNetCheckManager::FilterIP(const ADDR_RECORDS* records, ADDR_RECORD* chosen, unsigned short port, int socktype,
                                unsigned long long timeout_ms) {
    // Cleared before the checks, so a caller that ignores a false return reads an empty record and
    // not stale data.
    if (chosen != nullptr)
        memset(chosen, 0, sizeof *chosen);
    if (!checkRecords(records, chosen, __func__))
        return false;
    if (records->numRecords == 1 || socktype != LOOKUP_SOCK_STREAM) {
        *chosen = records->records[0];
        return true;
    }
    // Probes are handlers of the public pool; without one nothing can probe.
    if (NetThreadState::Pool(0) == nullptr) {
        OSTRA_LOG(LOG_WARN, "%s : no thread pool to probe on, the first address is taken\n", __func__);
        *chosen = records->records[0];
        return true;
    }
    // The lease must span the whole wait: the slot index and both lambdas below refer to this
    // instance until release.
    CNetCheckManager* manager = managers().acquire();
    bool ok = false;
    int slot = manager->addRequest(*records, port, timeout_ms);
    // A nonzero getResult has already freed the slot; cancel frees it when the time limit ends the
    // wait instead.
    if (slot >= 0)
        ok = pollEvery10ms([&] { return manager->getResult(slot, chosen); }, timeout_ms,
                           [&] {
                               manager->cancel(slot);
                               OSTRA_LOG(LOG_WARN, "FilterIP failed, request timeout!\n");
                           });
    managers().release();
    return ok;
}

bool CNetCheckManager::checkRecords(const ADDR_RECORDS* records, const ADDR_RECORD* chosen, const char* func) {
    if (records == nullptr || chosen == nullptr) {
        OSTRA_LOG(LOG_WARN, "%s : FilterIP failed! Invalid parameter, records:%p, chosen:%p\n", func,
                  static_cast<const void*>(records), static_cast<const void*>(chosen));
        return false;
    }
    if (records->numRecords < 1 || records->numRecords > ADDR_RECORDS_MAX) {
        OSTRA_LOG(LOG_WARN, "%s : FilterIP failed! Invalid parameter, numRecords:%d\n", func, records->numRecords);
        return false;
    }
    // The addresses are later read as C strings by SetIp and the log lines, so a text without a
    // terminator is refused before any slot is claimed.
    for (int i = 0; i < records->numRecords; ++i) {
        const char* text = records->records[i].ipstr;
        if (strnlen(text, sizeof records->records[i].ipstr) == sizeof records->records[i].ipstr) {
            OSTRA_LOG(LOG_WARN, "%s : FilterIP failed! Invalid parameter, ipstr of record %d is not terminated\n", func,
                      i);
            return false;
        }
    }
    return true;
}

int CNetCheckManager::addRequest(const ADDR_RECORDS& records, unsigned short port, unsigned long long timeout_ms) {
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = m_slots[i];
        Ostra::CGuard g(s.request->lock);
        // `starting` can outlast `in_use`: after a cancel the timer thread may still be resolving
        // a name, and reusing the slot then would mix two requests.
        if (s.in_use || s.starting)
            continue;
        NetCheckRequest& r = *s.request;
        // Claiming and freeing both advance the number: a slot at 4 runs its request as 5 and is 6
        // once freed, so leftovers of 4 or 5 no longer match.
        ++r.generation;
        r.has_result = false;
        memset(&r.result, 0, sizeof r.result);
        r.result_us = 0;
        r.launched = 0;
        r.failed = 0;
        s.records = records;
        s.port = port;
        s.timeout_ms = timeout_ms;
        s.in_use = true;
        s.started = false;
        s.starting = true;
        // Started with the lock held: onTimer takes the same lock first, so it reads the slot only
        // after the claim is complete.
        if (!s.starter->start(&CNetCheckManager::onTimerEntry, 0, 0, static_cast<unsigned long>(i))) {
            s.in_use = false;
            s.starting = false;
            // Undoes the claim; the request ends here and no further slot is tried.
            ++r.generation;
            OSTRA_LOG(LOG_WARN, "FilterIP failed, the starter of slot %d did not start!\n", i);
            return -1;
        }
        return i;
    }
    OSTRA_LOG(LOG_WARN, "FilterIP failed, there is no more resouce to deal the request!\n");
    return -1;
}

// A starter that runs keeps the filter alive, so the instance is the one
// that started it.
void CNetCheckManager::onTimerEntry(unsigned long slot) { managers().current()->onTimer(static_cast<int>(slot)); }

void CNetCheckManager::onTimer(int slot) {
    Slot& s = m_slots[slot];
    NetCheckRequest& r = *s.request;
    uint64_t generation;
    ADDR_RECORDS records;
    unsigned short port;
    unsigned long long timeout_ms;
    {
        Ostra::CGuard g(r.lock);
        generation = r.generation;
        // Copied so that the loop can resolve names without the lock, while the caller keeps
        // polling or cancels.
        records = s.records;
        port = s.port;
        timeout_ms = s.timeout_ms;
    }
    for (int i = 0; i < records.numRecords; ++i) {
        const ADDR_RECORD& candidate = records.records[i];
        if (NetThreadState::Pool(0) == nullptr)
            break; // the library went down meanwhile
        // Outside the lock: a candidate given as a host name is resolved here.
        CSockAddrStorage addr;
        if (addr.SetIp(candidate.ipstr) != 0) {
            OSTRA_LOG(LOG_WARN, "CNetCheckManager::FilterIP StartSession failed, ip:%s!\n", candidate.ipstr);
            continue;
        }
        addr.SetPort(port);
        CNetCheck* probe = new CNetCheck;
        Ostra::CGuard g(r.lock);
        if (r.generation != generation) {
            // This probe has no socket yet and is in no slot, so nobody else would close it.
            probe->Finish(); // the caller gave up meanwhile
            break;
        }
        // The lock stays held until the probe is stored and counted: a connect that completes at
        // once waits in decided, so `failed` cannot run ahead of `launched`.
        if (probe->StartSession(addr, candidate.ipstr, candidate.family, s.request, generation, timeout_ms) != 0) {
            OSTRA_LOG(LOG_WARN, "CNetCheckManager::FilterIP StartSession failed, ip:%s!\n", candidate.ipstr);
            probe->Finish();
            continue;
        }
        s.probes[i] = probe;
        ++r.launched;
    }
    // Stopped before `starting` is cleared; afterwards another request could start this same
    // timer, and a late stop would hit it.
    s.starter->stop();
    Ostra::CGuard g(r.lock);
    // After a cancel the numbers differ, and the freed slot must not be marked as started.
    if (r.generation == generation)
        s.started = true;
    s.starting = false; // from here on the filter may go away
}

int CNetCheckManager::getResult(int slot, ADDR_RECORD* chosen) {
    Slot& s = m_slots[slot];
    NetCheckRequest& r = *s.request;
    Ostra::CGuard g(r.lock);
    // A connection made early is held back until the last candidate is launched, so candidates
    // late in the list get to compete.
    if (!s.started)
        return 0;
    if (r.has_result) {
        *chosen = r.result;
        s.free_locked();
        return 1;
    }
    // Without a limit nothing else would end the wait.
    if (s.timeout_ms == 0 && r.failed >= r.launched) {
        s.free_locked();
        OSTRA_LOG(LOG_WARN, "FilterIP failed, no address is reachable!\n");
        return -1;
    }
    return 0;
}

void CNetCheckManager::cancel(int slot) {
    Slot& s = m_slots[slot];
    Ostra::CGuard g(s.request->lock);
    s.free_locked();
}

bool CNetCheckManager::idle() {
    // Slots are looked at one after another, each under its own lock, so the answer is not one
    // snapshot of all of them.
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = m_slots[i];
        Ostra::CGuard g(s.request->lock);
        if (s.in_use || s.starting)
            return false;
    }
    return true;
}

} // namespace Quorix
} // namespace Darazad
