#pragma once

#include "Core/SEvent.h"

namespace Darazad {
namespace Quorix {

// FIFO of records with a semaphore counting what was posted.
class CEventQueue {
public:
    CEventQueue() = default;
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // Appends one record and posts the semaphore.
    void Push(SEvent* ev);
    // Appends a linked chain (first .. last, `count` records), posting once per record.
    void AppendChain(SEvent* first, SEvent* last, unsigned int count);
    // Appends a chain without posting (serial queue).
    void AppendChainNoPost(SEvent* first, SEvent* last);
    // Waits for a post, then takes the head; nullptr (logged) if the queue was empty.
    SEvent* Pop();
    // Takes the head without waiting, or nullptr.
    SEvent* TakeIfAny();
    // Unlinks everything queued and returns the chain (for teardown).
    SEvent* TakeAll();

private:
    SEvent* m_head = nullptr;
    SEvent* m_tail = nullptr;
    Ostra::CMutex m_lock;
    Ostra::CSemaphore m_sem{0};
};

} // namespace Quorix
} // namespace Darazad
