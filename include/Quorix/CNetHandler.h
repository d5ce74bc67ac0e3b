#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CSock;
struct SHandlerState;

/// Base of every event-driven object: sockets, timers and messages reach a
/// handler by its identifier, on a worker thread of its pool.
///
/// A handler joins one thread pool for life. It is reference-counted and
/// never deleted by the library: it ends through Close(), after which its own
/// handle_close() runs once, on the thread that drops the last reference. A
/// derived class that wants to be freed deletes itself there.
///
/// Threads: every member may be called from any thread. Callbacks for one
/// socket never overlap, but callbacks for different sockets, timers and
/// messages of one handler can run at the same time on different workers.
///
/// Logs: "Can't find the thread pool %d, create thread pool first!" (Fatal)
/// for a pool that does not exist; "some sockets registered on obj %p has not
/// been removed" (Error) when destroyed with sockets still registered.
class QUORIX_EXPORT CNetHandler {
public:
    /// Joins the public pool (slot 0); CNetThread::CreateThreadPool() must have run.
    CNetHandler();
    /// Joins the pool in slot @p pool. A slot without a pool is a broken
    /// invariant (logged at Fatal): the handler gets no identifier.
    /// @param pool 0 the public pool, 1 to 63 a private pool made by
    ///        CNetThread::CreatePrivatePool().
    explicit CNetHandler(int pool);
    /// Frees the handler's state. Only valid after Close(): destroying a
    /// handler that was never closed stops the program.
    virtual ~CNetHandler();
    CNetHandler(const CNetHandler&) = delete;
    CNetHandler& operator=(const CNetHandler&) = delete;

    /// @name Reactor callbacks
    /// Called on a worker of the handler's pool. The base versions return -1.
    /// The result of handle_input(), handle_output() and handle_exception()
    /// steers the socket's time limit: 0 restarts it, a positive value sets a
    /// new one of that many microseconds, a negative value cancels it; the
    /// socket stays registered in every case. Timeout callbacks' results are
    /// ignored and a fired time limit is not re-armed.
    /// @{

    /// Socket @p fd is readable (or its peer closed or failed).
    /// @param fd the descriptor registered with MASK_READ.
    /// @return 0, a new time limit in microseconds, or < 0 to cancel it.
    virtual int handle_input(int fd);
    /// Socket @p fd is writable (or a connect finished).
    /// @param fd the descriptor registered with MASK_WRITE.
    /// @return as for handle_input().
    virtual int handle_output(int fd);
    /// Socket @p fd has an exceptional condition (urgent data, an error).
    /// @param fd the descriptor registered with MASK_EXCEPT.
    /// @return as for handle_input().
    virtual int handle_exception(int fd);
    /// No input came on @p fd within its time limit.
    /// @param fd the descriptor whose read time limit ran out.
    /// @return ignored.
    virtual int handle_input_timeout(int fd);
    /// @p fd stayed unwritable for its time limit.
    /// @param fd the descriptor whose write time limit ran out.
    /// @return ignored.
    virtual int handle_output_timeout(int fd);
    /// Not called by the reactor; kept for derived classes' own use.
    /// @param fd a descriptor.
    /// @return ignored.
    virtual int handle_exception_timeout(int fd);
    /// Timer @p timer_id (from SetTimer()) expired.
    /// @param timer_id the identifier SetTimer() returned.
    /// @return < 0 ends the timer, 0 keeps its interval, > 0 sets a new
    ///         interval of that many microseconds (measured from now).
    virtual int64_t handle_timeout(long timer_id);
    /// The last reference was dropped after Close(): runs exactly once, on
    /// the thread that dropped it, with no library lock held. Override it to
    /// free the object (`delete this`).
    /// @param self this handler.
    /// @return ignored.
    virtual int handle_close(CNetHandler* self);
    /// A message sent with Notify(), NotifySerial() or NotifyIO() arrived.
    /// @param sender identifier of the sending handler (or tool).
    /// @param type the message type; the library's own tools use MessageType.
    /// @param attach the value sent with it.
    /// @return ignored.
    virtual int handle_message(long sender, unsigned int type, long attach);
    /// Starts the close sequence: posts a close request to the handler
    /// itself. Events queued before it are still delivered, later ones are
    /// dropped; handle_close() follows once no thread holds a reference.
    /// Later calls do nothing. Any thread.
    virtual void Close();
    /// @}

    /// The handler's identifier.
    /// @return negative while the handler is valid; it encodes the pool.
    long GetID() const;

    /// Takes a reference: handle_close() waits until it is dropped.
    void AddRef();
    /// Drops a reference; the last one after Close() runs handle_close().
    void DecRef();
    /// Counts one more registered socket (the registry does this itself).
    void AddSock();
    /// Counts one registered socket less (the registry does this itself).
    void DecSock();

    /// Sets the receiver of the Notify(), NotifySerial() and NotifyIO()
    /// forms without a receiver.
    /// @param id a handler identifier (GetID()).
    void SetDefaultRcer(long id);

    /// Allocates from the shared size-class pools (CTsMemory::Malloc()).
    /// @param size bytes wanted.
    /// @return the block, or null when @p size is too large or memory runs out.
    void* Malloc(unsigned int size);
    /// Returns a block from Malloc() (CTsMemory::Free()).
    /// @param block the block, or null.
    void Free(void* block);
    /// Allocates from the calling reactor thread's own pool (CTsMemory::TsMalloc()).
    /// @param size bytes wanted.
    /// @return the block, or null.
    void* TsMalloc(unsigned int size);
    /// Returns a block from TsMalloc() (CTsMemory::TsFree()), on any thread.
    /// @param block the block, or null.
    void TsFree(void* block);

protected:
    /// @name Messages
    /// Asynchronous messages from this handler (the sender) to a handler
    /// identifier, delivered to its handle_message(). Plain messages go to
    /// the receiver pool's workers in queue order but may run side by side;
    /// serial ones (NotifySerial) run one at a time per pool, in queue order;
    /// I/O ones (NotifyIO) run on the file threads, so they need a pool made
    /// with file threads. A receiver that does not exist (closed, never
    /// existed) drops the message silently; a receiver that is not negative
    /// is logged at Error ("invalid receiver id") and nothing is sent.
    /// @{

    /// Plain message to the default receiver (SetDefaultRcer()).
    /// @param type message type. @param attach value passed along.
    void Notify(unsigned int type, long attach);
    /// Plain message.
    /// @param receiver handler identifier. @param type message type.
    /// @param attach value passed along.
    void Notify(long receiver, unsigned int type, long attach);
    /// Serial message to the default receiver.
    /// @param type message type. @param attach value passed along.
    /// @param flag shown only in the error line.
    void NotifySerial(unsigned int type, long attach, unsigned int flag);
    /// Serial message.
    /// @param receiver handler identifier. @param type message type.
    /// @param attach value passed along. @param flag shown only in the error line.
    void NotifySerial(long receiver, unsigned int type, long attach, unsigned int flag);
    /// I/O message to the default receiver, delivered on a file thread.
    /// @param type message type. @param attach value passed along.
    void NotifyIO(unsigned int type, long attach);
    /// I/O message, delivered on a file thread.
    /// @param receiver handler identifier. @param type message type.
    /// @param attach value passed along.
    void NotifyIO(long receiver, unsigned int type, long attach);
    /// @}

    /// @name Socket registration
    /// Registration adds interest bits; the reactor then calls
    /// handle_input(), handle_output() or handle_exception() when the socket
    /// is ready, and the timeout callbacks when its time limit passes. A
    /// socket registered with MASK_PROTECT by another handler cannot be
    /// changed (-1, logged at Warn). Removal while the socket is in dispatch
    /// takes effect when its callback returns; no callback starts after it.
    /// @{

    /// Registers @p sock, or adds interest bits to its registration.
    /// @param sock an open socket (its descriptor).
    /// @param mask MASK_READ, MASK_WRITE, MASK_EXCEPT, optionally | MASK_PROTECT.
    /// @param timeout time limit in microseconds, 0 for none.
    /// @return 0, or -1 when the handler is closing, the descriptor is
    ///         invalid (logged at Warn) or the socket is protected.
    int RegisterSock(CSock& sock, unsigned int mask, int timeout);
    /// As RegisterSock() without the descriptor check and the TLS proxy
    /// hook; for socket classes that register on a handler's behalf.
    /// @param sock the socket. @param mask interest bits.
    /// @param timeout time limit in microseconds, 0 for none.
    /// @return 0, or -1.
    int generalRegisterSock(CSock& sock, unsigned int mask, int timeout);
    /// Drops interest bits; without MASK_READ and MASK_WRITE the time limit goes too.
    /// @param sock the socket. @param mask bits to drop.
    /// @return 0 (also for a socket that is not registered), or -1 when protected.
    int UnregisterSock(CSock& sock, unsigned int mask);
    /// As UnregisterSock() without the TLS proxy hook.
    /// @param sock the socket. @param mask bits to drop.
    /// @return 0, or -1 when protected.
    int generalUnregisterSock(CSock& sock, unsigned int mask);
    /// Removes the registration of @p sock (the socket stays open).
    /// @param sock the socket.
    /// @return 0 (also when it was not registered), or -1 when protected.
    int RemoveSock(CSock& sock);
    /// As RemoveSock() without the TLS proxy hook.
    /// @param sock the socket.
    /// @return 0, or -1 when protected.
    int generalRemoveSock(CSock& sock);
    /// Stops watching for writability: registered with MASK_READ, drops
    /// MASK_WRITE; registered without it, removes the socket.
    /// @param sock the socket.
    /// @return 0, also when it is not registered.
    int CheckSock(CSock& sock);
    /// @}

    /// Arms a periodic timer; handle_timeout() runs on each expiry.
    /// @param interval microseconds; below 3000 counts as 3000, above 24 h
    ///        as 24 h (logged at Warn "Set timer's value is too big").
    /// @return the timer's identifier, or -1 when the handler is closing.
    long SetTimer(int64_t interval);
    /// Disarms a timer that has not expired yet; one already queued or
    /// running still calls back once. Unknown identifiers are ignored.
    /// @param timer_id the identifier SetTimer() returned.
    void DestroyTimer(long timer_id);

private:
    friend struct HandlerAccess;
    void open_object(int pool);

    SHandlerState* m_state;
};

} // namespace Quorix
} // namespace Darazad
