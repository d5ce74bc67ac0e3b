#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CSock;
struct SHandlerState;

// Base of every event-driven object. A handler joins one thread pool for life
// and is reached by its identifier; it ends through Close() and its own
// handle_close(), which runs once, on the thread that drops the last
// reference. A derived class that wants to be freed deletes itself there.
class QUORIX_EXPORT CNetHandler {
public:
    CNetHandler();              // joins the public pool
    explicit CNetHandler(int pool); // joins pool slot `pool` (0 public, 1 to 63 private)
    virtual ~CNetHandler();
    CNetHandler(const CNetHandler&) = delete;
    CNetHandler& operator=(const CNetHandler&) = delete;

    // Reactor callbacks. The base versions return -1.
    virtual int handle_input(int fd);
    virtual int handle_output(int fd);
    virtual int handle_exception(int fd);
    virtual int handle_input_timeout(int fd);
    virtual int handle_output_timeout(int fd);
    virtual int handle_exception_timeout(int fd);
    virtual int64_t handle_timeout(long timer_id);
    virtual int handle_close(CNetHandler* self);
    virtual int handle_message(long sender, unsigned int type, long attach);
    // Starts the close sequence; later calls do nothing.
    virtual void Close();

    // The identifier: negative while valid, it encodes the pool.
    long GetID() const;

    void AddRef();
    void DecRef();
    void AddSock();
    void DecSock();

    // Receiver of the receiver-less Notify, NotifySerial and NotifyIO forms.
    void SetDefaultRcer(long id);

    // Shared size-class pool, and the calling thread's own pool.
    void* Malloc(unsigned int size);
    void Free(void* block);
    void* TsMalloc(unsigned int size);
    void TsFree(void* block);

protected:
    // Messages: plain, serial (one at a time per pool, in queue order) and I/O
    // (delivered on the file threads).
    void Notify(unsigned int type, long attach);
    void Notify(long receiver, unsigned int type, long attach);
    void NotifySerial(unsigned int type, long attach, unsigned int flag);
    void NotifySerial(long receiver, unsigned int type, long attach, unsigned int flag);
    void NotifyIO(unsigned int type, long attach);
    void NotifyIO(long receiver, unsigned int type, long attach);

    // Socket registration. `mask` of MASK_READ, MASK_WRITE, MASK_EXCEPT and
    // MASK_PROTECT; `timeout` in microseconds (0: none). Registration adds
    // bits; the callbacks' results restart (0), change (> 0, us) or cancel
    // (< 0) the timeout. Removal while the socket is in dispatch takes effect
    // when its callback returns.
    int RegisterSock(CSock& sock, unsigned int mask, int timeout);
    int generalRegisterSock(CSock& sock, unsigned int mask, int timeout);
    int UnregisterSock(CSock& sock, unsigned int mask);
    int generalUnregisterSock(CSock& sock, unsigned int mask);
    int RemoveSock(CSock& sock);
    int generalRemoveSock(CSock& sock);
    int CheckSock(CSock& sock);

    // Handler timers: `interval` in microseconds; the identifier, or -1 when
    // the handler is not open.
    long SetTimer(int64_t interval);
    void DestroyTimer(long timer_id);

private:
    friend struct HandlerAccess;
    void open_object(int pool);

    SHandlerState* m_state;
};

} // namespace Quorix
} // namespace Darazad
