#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CSock;

/// Writes byte streams to a connected stream socket without blocking and
/// without losing data.
///
/// What the socket does not take at once is queued in 32 KiB blocks (256 KiB
/// of room at first) and written out, gathered, when the socket becomes
/// writable. The socket's write interest is registered in the name of the
/// owner given to Attach(); the owner's handle_output() for the socket must
/// call this sender's handle_output() with the socket's descriptor.
///
/// Messages, sent with the sender's identifier as sender: MSG_FAILURE (2)
/// to the WaitException() receiver when the socket fails, MSG_BUFFER_FREE
/// (4) with the free bytes to a WaitBufferSize() receiver, MSG_ALL_SENT (9)
/// to each WaitSendFinish() receiver once the queue is empty.
///
/// Threads: every operation may be called from any thread. Close() drops
/// what is queued, withdraws the sender's write interest and makes every
/// later call fail; the object is deleted once the calls under way have
/// returned.
class QUORIX_EXPORT CStreamSender : public CNetHandler {
public:
    /// A new sender in the public pool. The library must be running.
    /// @return the sender; it ends through Close().
    static CStreamSender* Create();

    /// Binds the owner and the stream; neither is owned, both must outlive
    /// the sender's use of them.
    /// @param owner the handler that registers the socket.
    /// @param stream a connected CSockStream, CSslStream, CSslAsyncStream or
    ///        CSimulatorStream (another kind fails at the first write).
    /// @return 0, or -1 when either is null.
    int Attach(CNetHandler* owner, CSock* stream);
    /// Withdraws the write interest (the stream is removed from the owner's
    /// registrations unless the owner has it registered for reading).
    /// @return the stream; null once closed.
    CSock* Detach();

    /// Sends or queues all bytes, or none. An empty buffer is accepted as sent.
    /// @param data bytes. @param len how many.
    /// @return 0, or -1 when the data does not fit, the arguments are wrong,
    ///         the socket failed or the sender is closed.
    int Put(const char* data, unsigned int len);

    /// Grows the queue; never shrinks it.
    /// @param blocks room in blocks of 32 KiB (at most 131071, so that the
    ///        room stays below 4 GiB).
    /// @return 0, or -1 once closed.
    int SetBufferSize(unsigned int blocks);
    /// Read without the lock. @return the room in blocks.
    unsigned int GetBufferSize();
    /// Read without the lock. @return the bytes queued.
    unsigned int GetUsedBufferSize();

    /// One MSG_BUFFER_FREE once enough room is free (at once when it
    /// already is); call again to be told again.
    /// @param receiver handler identifier. @param size bytes wanted free.
    void WaitBufferSize(long receiver, unsigned int size);
    /// One MSG_ALL_SENT once nothing is queued.
    /// @param receiver handler identifier.
    void WaitSendFinish(long receiver);
    /// Names the handler told of a socket failure (replaces the previous one).
    /// @param receiver handler identifier.
    void WaitException(long receiver);

    /// Drops everything queued, except on a TLS stream the bytes of a write
    /// that would block, which the TLS library holds encrypted and must still
    /// send (GetHeldSendBytes()): what is put afterwards follows them in a
    /// valid record stream.
    /// @return 0, or -1 once closed.
    int Clear();

    /// Writes the queue; the owner calls it when the stream is writable.
    /// @param fd the stream's descriptor.
    /// @return 0, or -1 when nothing is attached or the sender is closed.
    int handle_output(int fd) override;
    /// Frees the sender. @param self this sender. @return 0.
    int handle_close(CNetHandler* self) override;
    /// Drops the queue, withdraws the write interest, ends the sender.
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
