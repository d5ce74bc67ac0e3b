#include "Core/CFileThread.h"

#include "Core/CMessage.h"
#include "Core/CDebugControl.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CTsMemory.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>
#include <Darazad/Ostra/Thread.h>

#include <atomic>
#include <map>
#include <vector>

// Lock order: life lock before the queue lock; the queue lock and the
// free-list lock are never held together, nor while a request runs.

namespace Darazad {
namespace Quorix {

namespace {

struct FileRequest {
    CFileThread::Kind kind;
    uint64_t argument;
    CFileRequestTarget* file;
    FileRequest* next;
};

// Requests of one file queued or running. Only the first is in the queue;
// the others wait parked behind it, in post order.
struct FileEntry {
    unsigned int count = 0;
    bool running = false;
    FileRequest* parked_head = nullptr;
    FileRequest* parked_tail = nullptr;
};

struct FileThreads {
    Ostra::CMutex life; // creation and destruction of the threads
    std::vector<Ostra::CThreadLite*> threads;

    Ostra::CMutex queue_lock; // the queue, the per-file counts, accepting
    FileRequest* head = nullptr;
    FileRequest* tail = nullptr;
    std::map<CFileRequestTarget*, FileEntry> files;
    bool accepting = false;
    Ostra::CSemaphore sem{0}; // one post per queued request, one per thread at the stop

    Ostra::CMutex free_lock;
    FileRequest* free_list = nullptr;

    std::atomic<bool> running{false};
    std::atomic<unsigned int> count{0};
};

FileThreads& ft() {
    static FileThreads* s = new FileThreads; // reachable after static destruction
    return *s;
}

FileRequest* alloc_request() {
    FileThreads& S = ft();
    {
        Ostra::CGuard g(S.free_lock);
        if (FileRequest* r = S.free_list) {
            S.free_list = r->next;
            return r;
        }
    }
    return new FileRequest;
}

void free_request(FileRequest* r) {
    FileThreads& S = ft();
    Ostra::CGuard g(S.free_lock);
    r->next = S.free_list;
    S.free_list = r;
}

// Under the queue lock.
void park(FileEntry& e, FileRequest* r) {
    if (e.parked_tail)
        e.parked_tail->next = r;
    else
        e.parked_head = r;
    e.parked_tail = r;
}

void execute(const FileRequest* r, CNetHandler* handler) {
    if (r->kind == CFileThread::KIND_IO_MESSAGE) {
        // One task per message; a task may find the queue emptied by
        // teardown.
        if (SEvent* ev = CMessage::TakeIOMessage(0))
            CMessage::handle_message(ev);
        return;
    }
    CDebugControl::SetCurrentHandler(handler);
    switch (r->kind) {
    case CFileThread::KIND_WRITE:
        r->file->handle_write_file(r->argument);
        break;
    case CFileThread::KIND_READ:
        r->file->handle_read_file();
        break;
    case CFileThread::KIND_CLOSE:
        r->file->handle_close_file();
        break;
    default:
        OSTRA_LOG(Ostra::LOG_FATAL, "unexpected file request kind:%u\n", static_cast<unsigned int>(r->kind));
        break;
    }
    CDebugControl::SetCurrentHandler(nullptr);
}

// Runs `r` and then every request parked behind it with its file.
void run_chain(FileRequest* r) {
    FileThreads& S = ft();
    while (r) {
        CFileRequestTarget* file = r->file;
        CNetHandler* handler = file ? file->Handler() : nullptr;
        execute(r, handler);
        FileRequest* next = nullptr;
        if (file) {
            Ostra::CGuard g(S.queue_lock);
            auto it = S.files.find(file);
            FileEntry& e = it->second;
            --e.count;
            next = e.parked_head;
            if (next) {
                e.parked_head = next->next;
                if (!e.parked_head)
                    e.parked_tail = nullptr;
            } else {
                e.running = false;
                if (e.count == 0)
                    S.files.erase(it);
            }
        }
        free_request(r);
        if (handler)
            handler->DecRef(); // the last reference ends the file here
        r = next;
    }
}

void thread_proc(Ostra::CThreadLite*) {
    FileThreads& S = ft();
    CTsMemory::CreateMemPool();
    CDebugControl::EnterThread();
    for (;;) {
        S.sem.pend(-1);
        FileRequest* r;
        {
            Ostra::CGuard g(S.queue_lock);
            r = S.head;
            if (!r)
                break; // a stop post with nothing left to run
            S.head = r->next;
            if (!S.head)
                S.tail = nullptr;
            r->next = nullptr;
            if (r->file) {
                // Only a file's first request comes through the queue.
                FileEntry& e = S.files[r->file];
                OSTRA_ASSERT(!e.running);
                e.running = true;
            }
        }
        run_chain(r);
    }
    CDebugControl::LeaveThread();
    CTsMemory::DestroyThreadMemPool();
}

void post_io_task() { CFileThread::Post(CFileThread::KIND_IO_MESSAGE, 0, nullptr); }

} // namespace

int CFileThread::CreateFileThread(unsigned int processors) {
    FileThreads& S = ft();
    Ostra::CGuard life(S.life);
    if (S.running.load())
        return 0;
    const unsigned int n = 2 * (processors > 0 ? processors : 1);
    {
        Ostra::CGuard g(S.queue_lock);
        S.accepting = true;
    }
    for (unsigned int i = 0; i < n; ++i) {
        auto* t = new Ostra::CThreadLite(Ostra::CThreadLite::Proc(&thread_proc), "Quorix::FileThread", 64);
        if (!t->createThread()) {
            OSTRA_LOG(Ostra::LOG_ERROR, "createThread failed, threadnum:%u, seq:%u\n", n, i);
            delete t;
            continue;
        }
        S.threads.push_back(t);
    }
    if (S.threads.empty()) {
        Ostra::CGuard g(S.queue_lock);
        S.accepting = false;
        return -1;
    }
    S.count = static_cast<unsigned int>(S.threads.size());
    S.running = true;
    // Messages queued while there were no file threads get their tasks too;
    // a task that finds no message does nothing.
    CMessage::SetIOTaskHook(&post_io_task);
    for (size_t pending = CMessage::PendingIOMessages(); pending > 0; --pending)
        post_io_task();
    return 0;
}

void CFileThread::DestroyFileThread() {
    FileThreads& S = ft();
    Ostra::CGuard life(S.life);
    if (!S.running.load())
        return;
    CMessage::SetIOTaskHook(nullptr);
    {
        Ostra::CGuard g(S.queue_lock);
        S.accepting = false;
    }
    S.running = false;
    for (Ostra::CThreadLite* t : S.threads)
        t->cancelThread();
    // A thread ends when it wakes to an empty queue: what was queued runs
    // first, so a file closed just before the teardown is still written.
    for (size_t i = 0; i < S.threads.size(); ++i)
        S.sem.post();
    for (Ostra::CThreadLite* t : S.threads) {
        t->destroyThread();
        delete t;
    }
    S.threads.clear();
    S.count = 0;
    Ostra::CGuard g(S.free_lock);
    while (FileRequest* r = S.free_list) {
        S.free_list = r->next;
        delete r;
    }
}

bool CFileThread::Running() { return ft().running.load(); }

unsigned int CFileThread::ThreadCount() { return ft().count.load(); }

bool CFileThread::Post(Kind kind, uint64_t argument, CFileRequestTarget* file) {
    FileThreads& S = ft();
    if (!S.running.load(std::memory_order_relaxed))
        return false;
    FileRequest* r = alloc_request();
    r->kind = kind;
    r->argument = argument;
    r->file = file;
    r->next = nullptr;
    if (file)
        file->Handler()->AddRef();
    bool wake = false;
    {
        Ostra::CGuard g(S.queue_lock);
        if (S.accepting) {
            FileEntry* e = file ? &S.files[file] : nullptr;
            if (e && e->count++ > 0) {
                // The file's request queued or running goes first; the
                // thread that runs it takes this one next.
                park(*e, r);
            } else {
                if (S.tail)
                    S.tail->next = r;
                else
                    S.head = r;
                S.tail = r;
                wake = true;
            }
            r = nullptr;
        }
    }
    if (r) { // the threads are stopping
        if (file)
            file->Handler()->DecRef();
        free_request(r);
        return false;
    }
    if (wake)
        S.sem.post();
    return true;
}

unsigned int CFileThread::Count(CFileRequestTarget* file) {
    FileThreads& S = ft();
    Ostra::CGuard g(S.queue_lock);
    auto it = S.files.find(file);
    return it == S.files.end() ? 0 : it->second.count;
}

} // namespace Quorix
} // namespace Darazad
