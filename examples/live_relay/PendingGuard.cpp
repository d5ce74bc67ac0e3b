/*
 * Keeps three containers in step: entries by arrival number, arrival numbers by descriptor, and
 * sets of arrival numbers by address. Arrival numbers only grow, so the first element of a map or
 * set ordered by them is the oldest connection.
 */
#include "PendingGuard.h"

namespace LiveRelay {

PendingGuard::PendingGuard(size_t maxTotal, size_t maxPerAddress)
    : m_maxTotal(maxTotal ? maxTotal : 1), m_maxPerAddress(maxPerAddress ? maxPerAddress : 1) {}

int PendingGuard::admit(int fd, const std::string& address) {
    remove(fd); // a descriptor number the kernel hands out again
    int shed = -1;
    auto mine = m_byAddress.find(address);
    if (mine != m_byAddress.end() && mine->second.size() >= m_maxPerAddress)
        shed = m_bySeq.at(*mine->second.begin()).fd;
    else if (m_bySeq.size() >= m_maxTotal)
        shed = m_bySeq.begin()->second.fd;
    // May erase the address set that `mine` points to (with a bound of 1 it does), so the
    // insertion below looks the address up again.
    if (shed >= 0)
        remove(shed);
    const uint64_t seq = m_next++;
    m_bySeq.emplace(seq, Entry{fd, address});
    m_seqOf[fd] = seq;
    m_byAddress[address].insert(seq);
    return shed;
}

void PendingGuard::remove(int fd) {
    auto s = m_seqOf.find(fd);
    if (s == m_seqOf.end())
        return;
    auto e = m_bySeq.find(s->second);
    auto a = m_byAddress.find(e->second.address);
    a->second.erase(s->second);
    if (a->second.empty())
        m_byAddress.erase(a);
    m_bySeq.erase(e);
    m_seqOf.erase(s);
}

} // namespace LiveRelay
