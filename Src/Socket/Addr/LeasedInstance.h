#pragma once

#include <Darazad/Ostra/Mutex.h>

#include <atomic>

namespace Darazad {
namespace Quorix {

// A process-wide object made on first use that is never destroyed while
// someone uses it: callers that may block in it take a lease, and a destroy
// finding a lease (or refused by its own test) leaves the object in place.
// The holder itself is meant to be allocated once and never freed, so that
// it outlives every static destructor.
template <typename T>
class LeasedInstance {
public:
    // The object, made when absent.
    T* get() {
        Ostra::CGuard g(m_lock);
        return get_locked();
    }

    // As get(), counting a use until release().
    T* acquire() {
        Ostra::CGuard g(m_lock);
        ++m_leases;
        return get_locked();
    }

    void release() {
        Ostra::CGuard g(m_lock);
        --m_leases;
    }

    // The object for code that the object itself keeps alive (its own
    // threads); null when absent.
    T* current() const { return m_object.load(std::memory_order_acquire); }

    // Destroys the object when there is no lease and may_go(object) agrees;
    // may_go runs under the holder's lock, so no lease can start meanwhile.
    template <typename Pred>
    void destroy(Pred may_go) {
        Ostra::CGuard g(m_lock);
        T* object = m_object.load();
        if (object == nullptr || m_leases > 0 || !may_go(*object))
            return;
        m_object.store(nullptr, std::memory_order_release);
        delete object;
    }

private:
    T* get_locked() {
        T* object = m_object.load();
        if (object == nullptr) {
            object = new T;
            m_object.store(object, std::memory_order_release);
        }
        return object;
    }

    Ostra::CMutex m_lock;
    std::atomic<T*> m_object{nullptr};
    int m_leases = 0;
};

} // namespace Quorix
} // namespace Darazad
