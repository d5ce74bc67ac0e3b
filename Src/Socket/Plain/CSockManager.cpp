#include "Socket/Plain/CSockManager.h"

#include "Core/CDebugControl.h"
#include "Core/ReactorHooks.h"

#include <Quorix/CNetThread.h>

#include <Darazad/Ostra/Log.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace Darazad {
namespace Quorix {

namespace {
// The reactor's questions about listening sockets (ReactorHooks.h).
const bool kHooks = ReactorHooks::Install([](ReactorHooks& h) {
    h.is_listening = [](int fd) {
        ListenSocketStatusPtr listening;
        return CSockManager::instance()->findValueByListenFD(fd, listening) == 0;
    };
    // The listening sockets' accept queues feed the backlog monitor.
    h.daemon_round = [] { CSockManager::instance()->sampleListenQueues(); };
});
} // namespace

using Ostra::CGuard;
using Ostra::CReadGuard;
using Ostra::CWriteGuard;
using Ostra::LOG_WARN;

CSocketStatus::CSocketStatus() : m_fd(-1), m_valid(false) {}

CSocketStatus::CSocketStatus(int fd) : m_fd(fd), m_valid(true) {}

CListenSocketStatus::CListenSocketStatus(int fd, unsigned short port, unsigned int family)
    : m_info{fd, port, family, {-1, -1, -1}, false} {}

CSockManager* CSockManager::instance() {
    // Never destroyed: sockets may still close during static destruction.
    static CSockManager* manager = new CSockManager;
    return manager;
}

void CSockManager::insertValueByFD(int fd, const SocketStatusPtr& status) {
    FdShard& part = fd_shard(fd);
    CGuard guard(part.lock);
    if (part.map.count(fd) != 0)
        OSTRA_LOG(LOG_WARN, "%s : The key value already exists in the MapFdStatus! sockfd :%d\n",
                  "Darazad::Quorix::CSockManager::insertValueByFD", fd);
    part.map[fd] = status;
}

int CSockManager::findValueByFD(int fd, SocketStatusPtr& out) {
    FdShard& part = fd_shard(fd);
    CGuard guard(part.lock);
    auto it = part.map.find(fd);
    if (it == part.map.end())
        return -1;
    if (!it->second) {
        OSTRA_LOG(LOG_WARN, "%s : fdStatus is NULL! sockfd :%d\n", "Darazad::Quorix::CSockManager::findValueByFD", fd);
        return -1;
    }
    out = it->second;
    return 0;
}

void CSockManager::eraseValueByFD(int fd) {
    SocketStatusPtr released;
    FdShard& part = fd_shard(fd);
    CGuard guard(part.lock);
    auto it = part.map.find(fd);
    if (it == part.map.end())
        return;
    released.swap(it->second);
    part.map.erase(it);
}

void CSockManager::insertValueBySock(const CSock* sock, const SocketStatusPtr& status) {
    SockShard& part = sock_shard(sock);
    CWriteGuard guard(part.lock);
    auto it = part.map.find(sock);
    if (it != part.map.end())
        OSTRA_LOG(LOG_WARN, "%s : The key value already exists in the MapSockStatus! Socket: %p, sockfd :%d\n",
                  "Darazad::Quorix::CSockManager::insertValueBySock", static_cast<const void*>(sock),
                  it->second ? it->second->GetSockFd() : -1);
    part.map[sock] = status;
}

int CSockManager::findValueBySock(const CSock* sock, SocketStatusPtr& out, int fd) {
    SockShard& part = sock_shard(sock);
    CReadGuard guard(part.lock);
    auto it = part.map.find(sock);
    if (it == part.map.end())
        return -1;
    if (!it->second) {
        OSTRA_LOG(LOG_WARN, "%s : sockStatus is NULL! Socket: %p, sockfd :%d\n",
                  "Darazad::Quorix::CSockManager::findValueBySock", static_cast<const void*>(sock), fd);
        return -1;
    }
    out = it->second;
    return 0;
}

bool CSockManager::updateValueBySock(const CSock* sock, const SocketStatusPtr& status) {
    SocketStatusPtr released;
    SockShard& part = sock_shard(sock);
    CWriteGuard guard(part.lock);
    auto it = part.map.find(sock);
    if (it == part.map.end())
        return false;
    released = it->second;
    it->second = status;
    return true;
}

void CSockManager::eraseValueBySock(const CSock* sock) {
    SocketStatusPtr released;
    SockShard& part = sock_shard(sock);
    CWriteGuard guard(part.lock);
    auto it = part.map.find(sock);
    if (it == part.map.end())
        return;
    released.swap(it->second);
    part.map.erase(it);
}

SocketStatusPtr CSockManager::new_status(int fd) {
    return std::allocate_shared<CSocketStatus>(
        RecyclingAllocator<CSocketStatus, CLockedBlockRecycler>(&fd_shard(fd).records), fd);
}

void CSockManager::registerNewFD(const CSock* sock, int fd) {
    SocketStatusPtr status = new_status(fd);
    insertValueByFD(fd, status);
    updateValueBySock(sock, status);
}

bool CSockManager::attachFD(const CSock* sock, int fd, bool* created) {
    *created = false;
    {
        SockShard& part = sock_shard(sock);
        CReadGuard guard(part.lock);
        if (part.map.count(sock) == 0)
            return false;
    }
    SocketStatusPtr status;
    {
        FdShard& part = fd_shard(fd);
        CGuard guard(part.lock);
        SocketStatusPtr& entry = part.map[fd];
        if (!entry) {
            entry = new_status(fd);
            *created = true;
        }
        status = entry;
    }
    return updateValueBySock(sock, status);
}

void CSockManager::insertValueByListenFD(int fd, const ListenSocketStatusPtr& status) {
    CWriteGuard guard(m_listen_lock);
    if (m_listen_status.count(fd) != 0)
        OSTRA_LOG(LOG_WARN, "%s : The key value already exists in the MapListenFdStatus! sockfd :%d\n",
                  "Darazad::Quorix::CSockManager::insertValueByListenFD", fd);
    m_listen_status[fd] = status;
}

int CSockManager::findValueByListenFD(int fd, ListenSocketStatusPtr& out) {
    CReadGuard guard(m_listen_lock);
    auto it = m_listen_status.find(fd);
    if (it == m_listen_status.end())
        return -1;
    if (!it->second) {
        OSTRA_LOG(LOG_WARN, "%s : ListenSocketStatus is NULL! sockfd :%d\n",
                  "Darazad::Quorix::CSockManager::findValueByListenFD", fd);
        return -1;
    }
    out = it->second;
    return 0;
}

void CSockManager::eraseValueByListenFD(int fd) {
    // Every close asks; only a listening descriptor needs the write lock,
    // which would otherwise stall the reactor's lookups of every registration.
    {
        CReadGuard guard(m_listen_lock);
        if (m_listen_status.count(fd) == 0)
            return;
    }
    ListenSocketStatusPtr released;
    CWriteGuard guard(m_listen_lock);
    auto it = m_listen_status.find(fd);
    if (it == m_listen_status.end())
        return;
    released.swap(it->second);
    m_listen_status.erase(it);
}

int CSockManager::claimClose(const CSock* sock, int fd, const char* func) {
    SocketStatusPtr status;
    if (findValueBySock(sock, status, fd) == 0 && !status->Invalidate()) {
        OSTRA_LOG(LOG_WARN, "this:%p SockManager error! %s failed! fd: %d is INVALID\n", static_cast<const void*>(sock),
                  func, fd);
        return -1;
    }
    eraseValueByFD(fd);
    eraseValueByListenFD(fd);
    return 0;
}

void CSockManager::dealTheInfo(const ListenSocketStatusPtr& status, int rxq) {
    if (!status)
        return;
    int stuck_fd = -1;
    {
        CGuard guard(m_monitor_lock);
        CListenSocketStatus::Info& info = status->m_info;
        if (info.samples[0] < 1) {
            info.samples[0] = rxq;
            return;
        }
        if (info.samples[1] < 1) {
            info.samples[1] = rxq;
            return;
        }
        info.samples[2] = rxq;
        if (info.samples[1] >= info.samples[0] && info.samples[2] >= info.samples[1]) {
            OSTRA_LOG(LOG_WARN, "The listen fd: %d maybe not accept in time, the rxq is :%d\n", info.fd,
                      info.samples[2]);
            info.warned = true;
            stuck_fd = info.fd;
        }
        if (info.warned && info.samples[2] < info.samples[1]) {
            info.samples[0] = -1;
            info.samples[1] = -1;
            info.warned = false;
        }
    }
    // Dumped outside the monitor lock: the dumps take the reactor's locks.
    if (stuck_fd >= 0) {
        CNetThread::DumpSockEvent(stuck_fd);
        CDebugControl::DumpThreadModALL();
    }
}

void CSockManager::sampleListenQueues() {
    std::vector<ListenSocketStatusPtr> listening;
    {
        CReadGuard guard(m_listen_lock);
        for (const auto& entry : m_listen_status)
            if (entry.second)
                listening.push_back(entry.second);
    }
    for (const ListenSocketStatusPtr& status : listening) {
        // For a listening TCP socket the kernel reports in tcpi_unacked the
        // connections waiting to be accepted.
        tcp_info info;
        socklen_t len = sizeof info;
        if (getsockopt(status->GetSockFd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN)
            continue;
        dealTheInfo(status, static_cast<int>(info.tcpi_unacked));
    }
}

CSockManager::FdShard& CSockManager::fd_shard(int fd) { return m_fd_status[static_cast<unsigned int>(fd) % kShards]; }

// Objects come from the allocator a few cache lines apart: the bits above
// the smallest block sizes spread them.
CSockManager::SockShard& CSockManager::sock_shard(const CSock* sock) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(sock);
    return m_sock_status[((a >> 5) ^ (a >> 11)) % kShards];
}

} // namespace Quorix
} // namespace Darazad
