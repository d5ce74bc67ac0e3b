#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <memory>

namespace Darazad {
namespace Quorix {

class CSockAddr;
class CZurtStream;
struct SZurtSettings;

/// A listening socket of the reliable-UDP transport (backlog 1024); its
/// streams are CZurtStream.
///
/// Accept() never waits: register the acceptor for MASK_READ and accept in
/// handle_input(). One object must not be used by two threads at once.
class QUORIX_EXPORT CZurtAcceptor : public CSock {
public:
    /// A closed acceptor (SOCK_KIND_ACCEPTOR).
    CZurtAcceptor();
    /// A view of @p other's descriptor (see CSock) with its own copy of the settings.
    /// @param other the owner.
    CZurtAcceptor(const CZurtAcceptor& other);
    /// As the copy constructor. @param other the owner. @return this object.
    CZurtAcceptor& operator=(const CZurtAcceptor& other);
    /// Closes the listening socket it owns.
    ~CZurtAcceptor() override;

    /// Binds and listens (address reuse on). A socket held before is closed first.
    /// @param local address and UDP port (0: any free one).
    /// @return 0, or -1.
    int Open(const CSockAddr& local);

    /// Hands one pending connection to @p stream.
    /// @param stream must hold no descriptor.
    /// @param[out] remote receives the peer address, or null.
    /// @return 0, or -1 when none is pending or on failure.
    int Accept(CZurtStream& stream, CSockAddr* remote);
    /// A new stream for one pending connection.
    /// @param[out] remote receives the peer address, or null.
    /// @return the stream, owned by the caller; null when none is pending or on failure.
    CZurtStream* Accept(CSockAddr* remote);

    /// @name Settings
    /// Written by Open() to its new socket and inherited by accepted
    /// streams; as CZurtStream's. A live-mode acceptor takes live-mode
    /// callers only, with the same passphrase (or none on both sides); a
    /// caller with a wrong one is refused at the handshake, with a log line,
    /// and never accepted.
    /// @{

    /// @param live true for live mode. @return 0, or -1.
    int SetLiveMode(bool live);
    /// @param ms latency in milliseconds. @return 0, or -1.
    int SetLatency(unsigned int ms);
    /// @param passphrase 10 to 79 bytes, "" for none.
    /// @param keyLength 16, 24 or 32 bytes; 0 takes the peer's. @return 0, or -1.
    int SetPassphrase(const char* passphrase, unsigned int keyLength);
    /// @param packets the flow window. @return 0, or -1.
    int SetFlowWindow(unsigned int packets);
    /// @}

    /// @name Buffer sizes
    /// Inherited by accepted streams. The transport takes new sizes only
    /// before bind: without a socket they are kept for Open(), after Open()
    /// setting fails.
    /// @{

    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// @param size bytes. @return 0, or negative.
    int SetSockSendBuf(unsigned int size);
    /// @param size bytes. @return 0, or negative.
    int SetSockRecvBuf(unsigned int size);
    /// @}

private:
    // Both sides of `fd` non-blocking, each failure logged as `method`.
    bool set_nonblocking(const char* method, int fd, bool as_bool);

    std::unique_ptr<SZurtSettings> m_settings;
};

} // namespace Quorix
} // namespace Darazad
