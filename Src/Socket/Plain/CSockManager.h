#pragma once

#include "Socket/Plain/BlockRecycler.h"

#include <Darazad/Ostra/Mutex.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>

namespace Darazad {
namespace Quorix {

class CSock;

// Whether one descriptor is still open. Every socket object that uses the
// descriptor shares the record; the object that closes it turns it invalid,
// and the others then leave the descriptor alone (its number may already
// belong to a new socket).
class CSocketStatus {
public:
    CSocketStatus();                // descriptor -1, invalid
    explicit CSocketStatus(int fd); // valid
    CSocketStatus(const CSocketStatus&) = delete;
    CSocketStatus& operator=(const CSocketStatus&) = delete;

    int GetSockFd() const { return m_fd; }
    bool IsValid() const { return m_valid.load(std::memory_order_acquire); }
    // Turns the record invalid. True for exactly one caller, however many
    // race: the one that may close the descriptor.
    bool Invalidate() { return m_valid.exchange(false, std::memory_order_acq_rel); }

private:
    const int m_fd;
    std::atomic<bool> m_valid;
};

// A listening socket: its port (host order) and address type (1 IPv4,
// 2 IPv6), and the backlog monitor's receive-queue samples.
class CListenSocketStatus {
public:
    CListenSocketStatus(int fd, unsigned short port, unsigned int family);

    int GetSockFd() const { return m_info.fd; }
    unsigned short GetPort() const { return m_info.port; }
    unsigned int GetFamily() const { return m_info.family; }

private:
    friend class CSockManager;

    struct Info {
        int fd;
        unsigned short port;
        unsigned int family;
        int samples[3]; // -1 when empty
        bool warned;
    };
    Info m_info;
};

using SocketStatusPtr = std::shared_ptr<CSocketStatus>;
using ListenSocketStatusPtr = std::shared_ptr<CListenSocketStatus>;
// The two maps of every socket's life recycle their nodes (BlockRecycler.h).
using MapFdStatus = std::map<int, SocketStatusPtr, std::less<int>,
                             RecyclingAllocator<std::pair<const int, SocketStatusPtr>, CBlockRecycler>>;
using MapSockStatus = std::map<const CSock*, SocketStatusPtr, std::less<const CSock*>,
                               RecyclingAllocator<std::pair<const CSock* const, SocketStatusPtr>, CBlockRecycler>>;
using MapListenFdStatus = std::map<int, ListenSocketStatusPtr>;

// Process-wide registry of socket status: descriptor to status record, socket
// object to the record it uses (empty before its first descriptor and after
// Detach), listening descriptor to its listening record. Each map has its own
// lock; no operation holds two of them or calls the platform under one.
// Lookups hand out a copy of the shared pointer.
//
// The descriptor and socket maps are each split into kShards parts (by
// descriptor number, by object address), every part with its own lock: each
// socket object enters, changes and leaves them several times in its life,
// and one lock for all of them made every thread that creates or closes
// connections wait for the others. A key lives in exactly one part, so each
// operation still sees one ordered map for its key.
//
// Lock order: a descriptor part's lock, then its records' recycler lock
// (a record made under the part's lock); no operation holds two of the
// map locks.
class CSockManager {
public:
    static CSockManager* instance();

    // Descriptor map. Inserting a present descriptor logs and replaces it.
    void insertValueByFD(int fd, const SocketStatusPtr& status);
    int findValueByFD(int fd, SocketStatusPtr& out);
    void eraseValueByFD(int fd);

    // Socket map. A socket class enters its objects with an empty status in
    // its constructor and leaves in its destructor. `fd` (the object's
    // descriptor) only names it in the log line for an empty status.
    void insertValueBySock(const CSock* sock, const SocketStatusPtr& status);
    int findValueBySock(const CSock* sock, SocketStatusPtr& out, int fd);
    // Points the object's entry at `status` (empty: none, as after Detach);
    // false and nothing changed for an object without an entry.
    bool updateValueBySock(const CSock* sock, const SocketStatusPtr& status);
    void eraseValueBySock(const CSock* sock);

    // A descriptor the object has just created: a new valid record in the
    // descriptor map, the object's entry pointing at it.
    void registerNewFD(const CSock* sock, int fd);
    // A descriptor the object adopts: its entry points at the record of `fd`,
    // which is made (valid) and registered when the descriptor is unknown,
    // as `created` tells. Finding and making happen under one lock, so that
    // objects adopting one descriptor at once share one record. False, and
    // nothing registered, for an object without an entry.
    bool attachFD(const CSock* sock, int fd, bool* created);

    // Listening map.
    void insertValueByListenFD(int fd, const ListenSocketStatusPtr& status);
    int findValueByListenFD(int fd, ListenSocketStatusPtr& out);
    void eraseValueByListenFD(int fd);

    // The registry's part of closing `fd` for `sock`: takes the right to close
    // it from the object's status record and drops the descriptor from the
    // descriptor and listening maps. -1, with "this:%p SockManager error! %s
    // failed! fd: %d is INVALID" naming `sock` and `func`, when an object
    // sharing the record has closed the descriptor already; then it must not
    // be closed. 0 otherwise: the caller closes it. An object without a
    // record (or with an empty one) may close as well.
    int claimClose(const CSock* sock, int fd, const char* func);

    // Backlog monitor: feeds one receive-queue length of a listening socket.
    // Successive samples fill three slots; while the queue does not shrink
    // over them, "The listen fd: %d maybe not accept in time, the rxq is :%d"
    // is logged.
    void dealTheInfo(const ListenSocketStatusPtr& status, int rxq);
    // Samples the accept queue of every listening socket once and feeds the
    // monitor; meant to run periodically.
    void sampleListenQueues();

private:
    static constexpr size_t kShards = 32;
    // The map nodes are taken and given back under the part's lock (the
    // write lock of a socket part); the status records of a descriptor part
    // are freed by their last owner, wherever that is, under their own lock.
    struct FdShard {
        Ostra::CMutex lock;
        CBlockRecycler nodes;
        MapFdStatus map{MapFdStatus::allocator_type(&nodes)};
        CLockedBlockRecycler records;
    };
    struct SockShard {
        Ostra::CReadWriteMutex lock;
        CBlockRecycler nodes;
        MapSockStatus map{MapSockStatus::allocator_type(&nodes)};
    };

    CSockManager() = default;
    FdShard& fd_shard(int fd);
    SockShard& sock_shard(const CSock* sock);
    // A new valid status record of `fd`, from its part's recycled blocks.
    SocketStatusPtr new_status(int fd);

    std::array<FdShard, kShards> m_fd_status;
    std::array<SockShard, kShards> m_sock_status;
    Ostra::CReadWriteMutex m_listen_lock;
    MapListenFdStatus m_listen_status;
    Ostra::CMutex m_monitor_lock; // the samples of every listening record
};

} // namespace Quorix
} // namespace Darazad
