#pragma once

// Lock order: the request-queue lock (queue and per-file counts) and the
// free-list lock are innermost and never held together or while a request
// runs.

#include <cstddef>
#include <cstdint>

namespace Darazad {
namespace Quorix {

class CNetHandler;

// A file served by the file threads. The file's handler is referenced for
// as long as one of its requests is queued or running.
class CFileRequestTarget {
public:
    virtual CNetHandler* Handler() = 0;
    virtual int handle_read_file() = 0;
    virtual int handle_write_file(uint64_t notify) = 0;
    virtual int handle_close_file() = 0;

protected:
    ~CFileRequestTarget() = default;
};

// The file threads "Quorix::FileThread" (twice the processors) and their
// request queue. They run the read passes, write passes and closes of files
// and deliver the I/O messages, one per message task.
//
// The requests of one file run one at a time, in the order they were posted:
// a thread that takes a request of a file whose request is running parks it
// with that file, and the thread running the file takes it next. So a close
// runs after every request posted before it, a write pass never meets
// another, and a read pass sees what earlier write passes wrote, all without
// requeueing.
class CFileThread {
public:
    enum Kind : uint32_t {
        KIND_WRITE = 0,      // handle_write_file(argument)
        KIND_READ = 1,       // handle_read_file()
        KIND_CLOSE = 3,      // handle_close_file()
        KIND_IO_MESSAGE = 4, // deliver one queued I/O message
    };

    // Starts 2 x `processors` threads and takes over the delivery of I/O
    // messages (also of those already queued). 0, or -1 when none started.
    static int CreateFileThread(unsigned int processors);
    // Runs what is queued, then stops and deletes the threads.
    static void DestroyFileThread();
    static bool Running();
    static unsigned int ThreadCount();

    // Queues a request of `file` (none for KIND_IO_MESSAGE). False when
    // there are no file threads: nothing was queued.
    static bool Post(Kind kind, uint64_t argument, CFileRequestTarget* file);
    // Requests of `file` queued or running.
    static unsigned int Count(CFileRequestTarget* file);
};

} // namespace Quorix
} // namespace Darazad
