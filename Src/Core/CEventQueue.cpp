#include "Core/CEventQueue.h"

#include <Darazad/Ostra/Log.h>

namespace Darazad {
namespace Quorix {

void CEventQueue::Push(SEvent* ev) {
    ev->m_next = nullptr;
    m_lock.enter();
    if (m_tail)
        m_tail->m_next = ev;
    else
        m_head = ev;
    m_tail = ev;
    m_lock.leave();
    m_sem.post();
}

void CEventQueue::AppendChain(SEvent* first, SEvent* last, unsigned int count) {
    AppendChainNoPost(first, last);
    for (unsigned int i = 0; i < count; ++i)
        m_sem.post();
}

void CEventQueue::AppendChainNoPost(SEvent* first, SEvent* last) {
    if (!first)
        return;
    last->m_next = nullptr;
    Ostra::CGuard g(m_lock);
    if (m_tail)
        m_tail->m_next = first;
    else
        m_head = first;
    m_tail = last;
}

SEvent* CEventQueue::Pop() {
    m_sem.pend(-1);
    SEvent* ev = TakeIfAny();
    if (!ev)
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p sem_wait error unexpected!!\n", this);
    return ev;
}

SEvent* CEventQueue::TakeIfAny() {
    Ostra::CGuard g(m_lock);
    SEvent* ev = m_head;
    if (ev) {
        m_head = ev->m_next;
        if (!m_head)
            m_tail = nullptr;
        ev->m_next = nullptr;
    }
    return ev;
}

SEvent* CEventQueue::TakeAll() {
    Ostra::CGuard g(m_lock);
    SEvent* all = m_head;
    m_head = m_tail = nullptr;
    return all;
}

} // namespace Quorix
} // namespace Darazad
