#include "Core/CDebugControl.h"

#include "Core/HandlerState.h"
#include "Core/HotThreadLocal.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Thread.h>

#include <map>
#include <string>

namespace Darazad {
namespace Quorix {

std::atomic<bool> CDebugControl::sm_sock_on{false};
std::atomic<int> CDebugControl::sm_sock_level{0};
std::atomic<bool> CDebugControl::sm_sock_all{false};

namespace {

// One entry per reactor thread. Its thread publishes the handler it
// dispatches without a lock, twice per callback. A dump marks the entry
// (`dumping`, under `lock`) before it reads the handler and keeps `lock` while
// it uses it; the thread clears the handler before it drops its reference,
// and when it then finds the mark it waits for `lock`. Clear-then-look
// against mark-then-read (both seq_cst): either the dump reads nullptr, or
// the thread sees the mark and waits, so a dump never reads a released
// handler.
struct ThreadEntry {
    Ostra::CMutex lock; // held by a dump while it reads the entry
    std::atomic<bool> dumping{false};
    std::atomic<const CNetHandler*> handler{nullptr};
};

struct DebugTables {
    Ostra::CMutex mutex; // thread table and trace descriptor set
    std::map<unsigned long, ThreadEntry*> threads;
    std::set<int> fds;
};

DebugTables& tables() {
    static DebugTables* t = new DebugTables;
    return *t;
}

std::atomic<int> g_output_level{Ostra::LOG_INFO};
QRX_HOT_THREAD_LOCAL ThreadEntry* t_entry = nullptr;

} // namespace

int CDebugControl::OutputLevel() { return g_output_level.load(std::memory_order_relaxed); }
void CDebugControl::SetOutputLevel(int level) { g_output_level.store(level, std::memory_order_relaxed); }

void CDebugControl::EnterThread() {
    if (t_entry)
        return;
    t_entry = new ThreadEntry;
    DebugTables& t = tables();
    Ostra::CGuard g(t.mutex);
    t.threads[Ostra::CThread::getCurrentThreadID()] = t_entry;
}

void CDebugControl::LeaveThread() {
    if (!t_entry)
        return;
    DebugTables& t = tables();
    {
        Ostra::CGuard g(t.mutex);
        t.threads.erase(Ostra::CThread::getCurrentThreadID());
    }
    delete t_entry;
    t_entry = nullptr;
}

void CDebugControl::SetCurrentHandler(const CNetHandler* handler) {
    ThreadEntry* e = t_entry;
    if (!e)
        return;
    if (handler) {
        e->handler.store(handler, std::memory_order_release);
        return;
    }
    e->handler.store(nullptr, std::memory_order_seq_cst);
    if (e->dumping.load(std::memory_order_seq_cst)) {
        e->lock.enter(); // the dump that may still read the old handler ends
        e->lock.leave();
    }
}

void CDebugControl::DumpThreadModALL() { dump_threads(0, true); }

void CDebugControl::DumpThreadModInfo(unsigned long id) { dump_threads(id, id == 0); }

void CDebugControl::dump_threads(unsigned long id, bool all) {
    QRX_CONSOLE("<Quorix Debug>----------------------- thread module info ------------------------\n");
    DebugTables& t = tables();
    Ostra::CGuard g(t.mutex);
    bool found = false;
    for (auto& kv : t.threads) {
        if (!all && kv.first != id)
            continue;
        found = true;
        std::string name;
        Ostra::CThreadManager::instance().getThreadNameByID(kv.first, name);
        ThreadEntry* e = kv.second;
        Ostra::CGuard eg(e->lock);
        e->dumping.store(true, std::memory_order_seq_cst);
        const CNetHandler* h = e->handler.load(std::memory_order_seq_cst);
        if (h) {
            char cls[128];
            QRX_CONSOLE("<Quorix Debug>---- thread[%lu], name[%s], module[%s], obj_id[%ld]\n", kv.first, name.c_str(),
                        HandlerClassName(h, cls, sizeof cls), static_cast<long>(HandlerAccess::Id(h)));
        } else {
            QRX_CONSOLE("<Quorix Debug>---- thread[%lu], name[%s], module[NULL]\n", kv.first, name.c_str());
        }
        e->dumping.store(false, std::memory_order_release);
    }
    if (!found && !all)
        QRX_CONSOLE("<Quorix Debug>---- thread[%lu] not found\n", id);
}

bool CDebugControl::sock_trace_on(int64_t fd, int level) {
    if (sm_sock_level.load(std::memory_order_relaxed) < level)
        return false;
    if (sm_sock_all.load(std::memory_order_relaxed))
        return true;
    DebugTables& t = tables();
    Ostra::CGuard g(t.mutex);
    return t.fds.count(static_cast<int>(fd)) != 0;
}

void CDebugControl::SetTraceFds(const std::set<int>& fds) {
    DebugTables& t = tables();
    Ostra::CGuard g(t.mutex);
    t.fds = fds;
    sm_sock_all = false;
}

std::set<int> CDebugControl::TraceFds() {
    DebugTables& t = tables();
    Ostra::CGuard g(t.mutex);
    return t.fds;
}

void CDebugControl::ResetTrace() {
    sm_sock_on = false;
    sm_sock_level = 0;
    sm_sock_all = false;
    DebugTables& t = tables();
    Ostra::CGuard g(t.mutex);
    t.fds.clear();
}

void CDebugControl::ShowSockDumpRule() {
    QRX_CONSOLE("<Quorix Debug>--------------------------- socket debug info ----------------------------\n");
    QRX_CONSOLE("<Quorix Debug> sm_sock_on    = %s .\n", sm_sock_on ? "true" : "false");
    switch (int level = sm_sock_level.load()) {
    case 0:
        QRX_CONSOLE("<Quorix Debug> sm_sock_level = less .\n");
        break;
    case 1:
        QRX_CONSOLE("<Quorix Debug> sm_sock_level = mid .\n");
        break;
    case 2:
        QRX_CONSOLE("<Quorix Debug> sm_sock_level = more .\n");
        break;
    default:
        QRX_CONSOLE("<Quorix Debug> sm_sock_level = unkown %d .\n", level);
        break;
    }
    if (sm_sock_all) {
        QRX_CONSOLE("<Quorix Debug> sm_sock_fd    = all .\n");
    } else {
        std::set<int> fds = TraceFds();
        if (fds.empty()) {
            QRX_CONSOLE("<Quorix Debug> sm_sock_fd    = none .\n");
        } else {
            std::string list;
            for (int fd : fds) {
                std::string item = std::to_string(fd) + " ";
                if (list.size() + item.size() > 128)
                    break;
                list += item;
            }
            QRX_CONSOLE("<Quorix Debug> sm_sock_fd    = %s .\n", list.c_str());
        }
    }
    QRX_CONSOLE("<Quorix Debug>--------------------------------------------------------------------------\n");
}

} // namespace Quorix
} // namespace Darazad
