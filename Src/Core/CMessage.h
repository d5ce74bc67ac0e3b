#pragma once

#include "Core/SEvent.h"

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CThreadPool;

// Message delivery by handler identifier: plain and I/O messages (key -50)
// and serial ones (key -51), all SEvent records.
class CMessage {
public:
    static void Notify(int64_t sender, long receiver, unsigned int type, long attach, bool is_io);
    static void NotifySerial(int64_t sender, long receiver, unsigned int type, long attach, unsigned int flag);
    // Dispatches one message record and frees it.
    static void handle_message(SEvent* ev);
    // As handle_message, the receiver looked up in `pool` (a pool being
    // destroyed is no longer in its slot).
    static void handle_message(SEvent* ev, CThreadPool* pool);
    // True for the close request: type 12 with sender equal to receiver.
    static bool IsCloseRequest(const SEvent* ev);

    // I/O messages wait here until a file thread takes one per task.
    // Takes the next queued I/O message, waiting up to `ms` (-1: no limit).
    static SEvent* TakeIOMessage(int ms);
    static size_t PendingIOMessages();
    // Hands one message task to the file threads; set by the file threads
    // when they start, cleared when they end.
    using IOTaskHook = void (*)();
    static void SetIOTaskHook(IOTaskHook hook);
    // Frees every queued I/O message (library teardown).
    static void DiscardIOMessages();
};

} // namespace Quorix
} // namespace Darazad
