#pragma once

#include <Quorix/CNetHandler.h>

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Darazad {
namespace Quorix {

constexpr uint16_t kHandlerOpen = 0x0101;
constexpr uint16_t kHandlerClosing = 0x0202;

// State block of a handler. Table entries point at m_obj_id, so an entry
// yields the identifier and, through FromEntry, the handler.
struct SHandlerState {
    uint16_t __m_magic = kHandlerOpen;
    uint16_t m_closed = 0;
    int64_t m_obj_id = 0;
    CNetHandler* m_handler = nullptr;
    Ostra::CMutex m_lock; // guards __m_magic and m_closed
    std::atomic<int64_t> m_ref{0};
    std::atomic<int64_t> m_sock_num{0};
    int64_t m_default_rcer = 0;

    int64_t* Entry() { return &m_obj_id; }
    static SHandlerState* FromEntry(int64_t* entry) {
        return reinterpret_cast<SHandlerState*>(reinterpret_cast<char*>(entry) - offsetof(SHandlerState, m_obj_id));
    }
};

// Library-internal access to a handler's state block.
struct HandlerAccess {
    static SHandlerState* State(const CNetHandler* h) { return h->m_state; }
    static int64_t Id(const CNetHandler* h) { return h->m_state->m_obj_id; }
    static bool IsOpen(const CNetHandler* h);
};

// Looks a handler up by identifier in its pool's table and returns it with a
// reference taken (the caller must DecRef it), or nullptr.
CNetHandler* LookupHandler(int64_t id);

// Demangled class name of a handler, for log lines and dumps.
const char* HandlerClassName(const CNetHandler* h, char* buf, size_t len);

// The same, held for one log line.
struct ClassName {
    char buf[128];
    explicit ClassName(const CNetHandler* h) { HandlerClassName(h, buf, sizeof buf); }
    const char* c_str() const { return buf; }
};

} // namespace Quorix
} // namespace Darazad
