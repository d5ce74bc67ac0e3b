#include "Core/EventAllocator.h"

#include <new>

namespace Darazad {
namespace Quorix {

namespace {

struct FreeList {
    Ostra::CMutex lock;
    SEvent* head = nullptr;
    size_t existing = 0;
    size_t free = 0;
};

FreeList& freeList() {
    static FreeList* list = new FreeList; // outlives static destruction
    return *list;
}

constexpr size_t kTrimAbove = 10000;
constexpr size_t kTrimFreeAbove = 1000;
constexpr size_t kTrimStep = 1000;

} // namespace

SEvent* EventAllocator::Alloc(int64_t key) {
    FreeList& fl = freeList();
    SEvent* ev = nullptr;
    fl.lock.enter();
    if (fl.head) {
        ev = fl.head;
        fl.head = ev->m_next;
        --fl.free;
    } else {
        ++fl.existing;
    }
    fl.lock.leave();
    if (!ev) {
        ev = new (std::nothrow) SEvent;
        if (!ev) {
            Ostra::CGuard g(fl.lock);
            --fl.existing;
            return nullptr;
        }
    }
    ev->m_next = nullptr;
    ev->m_key = key;
    return ev;
}

void EventAllocator::Free(SEvent* ev) {
    if (!ev)
        return;
    ev->reset();
    FreeList& fl = freeList();
    SEvent* trimmed = nullptr;
    fl.lock.enter();
    if (fl.existing > kTrimAbove && fl.free > kTrimFreeAbove) {
        for (size_t i = 0; i < kTrimStep && fl.head; ++i) {
            SEvent* e = fl.head;
            fl.head = e->m_next;
            e->m_next = trimmed;
            trimmed = e;
            --fl.free;
            --fl.existing;
        }
    }
    ev->m_next = fl.head;
    fl.head = ev;
    ++fl.free;
    fl.lock.leave();
    while (trimmed) {
        SEvent* next = trimmed->m_next;
        delete trimmed;
        trimmed = next;
    }
}

size_t EventAllocator::Existing() {
    Ostra::CGuard g(freeList().lock);
    return freeList().existing;
}

size_t EventAllocator::FreeCount() {
    Ostra::CGuard g(freeList().lock);
    return freeList().free;
}

} // namespace Quorix
} // namespace Darazad
