#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CSock;

// Writes byte streams to a connected stream socket without blocking and
// without losing data. What the socket does not take at once is queued in
// 32 KiB blocks (256 KiB of room at first) and written out, gathered, when
// the socket becomes writable.
//
// The socket's write interest is registered in the name of the owner given
// to Attach; the owner's handle_output for the socket must call this
// sender's handle_output with the socket's descriptor.
//
// Messages, sent with the sender's identifier as sender: MSG_FAILURE (2) to
// the WaitException receiver when the socket fails, MSG_BUFFER_FREE (4) with
// the free bytes to a WaitBufferSize receiver, MSG_ALL_SENT (9) to each
// WaitSendFinish receiver once the queue is empty.
//
// Every operation may be called from any thread. Close() drops what is
// queued, withdraws the sender's write interest and makes every later call
// fail; the object is deleted once the calls under way have returned.
class QUORIX_EXPORT CStreamSender : public CNetHandler {
public:
    static CStreamSender* Create();

    // Binds the owner and the stream (neither is owned; both must outlive
    // the sender's use of them). 0, or -1 when either is null.
    int Attach(CNetHandler* owner, CSock* stream);
    // Withdraws the write interest (the stream is removed from the owner's
    // registrations unless the owner has it registered for reading) and
    // returns the stream; null once closed.
    CSock* Detach();

    // Sends or queues all `len` bytes, or none: 0, or -1 when the data does
    // not fit, the arguments are wrong, the socket failed or the sender is
    // closed. An empty buffer is accepted as sent.
    int Put(const char* data, unsigned int len);

    // Grows the queue to `blocks` blocks of 32 KiB (at most 131071, so that
    // the room stays below 4 GiB); never shrinks it. 0, or -1 once closed.
    int SetBufferSize(unsigned int blocks);
    // Room in blocks, and queued bytes; both read without the lock.
    unsigned int GetBufferSize();
    unsigned int GetUsedBufferSize();

    // One MSG_BUFFER_FREE to `receiver` once at least `size` bytes are free
    // (at once when they already are); call again to be told again.
    void WaitBufferSize(long receiver, unsigned int size);
    // One MSG_ALL_SENT to `receiver` once nothing is queued.
    void WaitSendFinish(long receiver);
    // The handler told of a socket failure (replaces the previous one).
    void WaitException(long receiver);

    /// Drops everything queued, except on a TLS stream the bytes of a write
    /// that would block, which the TLS library holds encrypted and must
    /// still send (GetHeldSendBytes): what is put afterwards follows them
    /// in a valid record stream. 0, or -1 once closed.
    int Clear();

    // The owner calls it when the stream is writable. 0, or -1 when nothing
    // is attached or the sender is closed.
    int handle_output(int fd) override;
    int handle_close(CNetHandler* self) override;
    void Close() override;

private:
    struct SState;

    CStreamSender();
    ~CStreamSender() override;

    int send_direct(const char* data, unsigned int len);
    int write_queue();
    void serve_waiters();
    void report_exception(const char* method, int line);
    int unsupported_kind(const char* method);
    unsigned int held_by_stream();
    int owner_register_write();
    int owner_unregister_write();
    int owner_remove();
    int owner_check();

    SState* m_sender;
};

} // namespace Quorix
} // namespace Darazad
