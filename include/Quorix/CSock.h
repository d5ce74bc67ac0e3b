#pragma once

#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CSockAddr;

/// Base of every socket object: one descriptor, its kind and blocking mode.
///
/// Closing and adopting descriptors is kept consistent with the process-wide
/// socket status registry, so two objects sharing one descriptor never act on
/// it after one of them closed it ("SockManager error! %s failed! fd: %d is
/// INVALID" at Warn). Descriptors at or above the reliable-UDP transport's
/// base belong to that transport: they are closed, and their addresses read,
/// through it; the blocking mode applies to kernel sockets only.
///
/// A copy (copy constructor or assignment) is a view of its source's
/// descriptor: it never closes it, and its Close() only lets go of the
/// number. The source stays the owner and must outlive the copy's use of it.
///
/// Threads: one object must not be used by two threads at once. Platform
/// failures are logged at Warn with "error:%d, %s" (errno and its text).
class QUORIX_EXPORT CSock {
public:
    /// An empty socket of kind SOCK_KIND_UNKNOWN, non-blocking.
    CSock();
    /// A view of @p other's descriptor (see the class notes).
    /// @param other the owner of the descriptor.
    CSock(const CSock& other);
    /// Closes what this object owned, then views @p other's descriptor.
    /// @param other the owner of the descriptor.
    /// @return this object.
    CSock& operator=(const CSock& other);
    /// Closes the descriptor it owns (real_Close()).
    virtual ~CSock();

    /// @name Registration hooks
    /// Called by CNetHandler::RegisterSock(), UnregisterSock() and
    /// RemoveSock() for sockets of kind SOCK_KIND_SSL_ASYNC, whose TLS proxy
    /// registers on the owner's behalf. The base versions return 0 (go on
    /// with the plain registration).
    /// @{

    /// @param owner the handler registering. @param sock the socket.
    /// @param mask interest bits. @param timeout time limit in microseconds.
    /// @return -1 when the hook took the registration over, else 0.
    virtual int doProxyRegister(CNetHandler* owner, CSock& sock, unsigned int mask, int timeout);
    /// @param owner the handler. @param sock the socket. @param mask bits to drop.
    /// @return -1 when the hook took it over, else 0.
    virtual int doProxyUnregisterSock(CNetHandler* owner, CSock& sock, unsigned int mask);
    /// @param owner the handler. @param sock the socket.
    /// @return -1 when the hook took it over, else 0.
    virtual int doProxyRemoveSock(CNetHandler* owner, CSock& sock);
    /// @}

    /// Closes the descriptor. TLS streams (kinds SOCK_KIND_SSL_STREAM and
    /// SOCK_KIND_SSL_ASYNC) refuse (logged at Error): close them through
    /// their own class.
    /// @return 0, or -1 when there is no descriptor, it was closed through
    ///         another object already, or the close failed.
    int Close();
    /// Closes the descriptor whatever the kind, through the status registry.
    /// @return 0, or -1 (as Close()).
    int real_Close();
    /// Adopts a descriptor made elsewhere (logged at Warn "Externally created
    /// sockfd" when no library object made it) and applies the blocking mode.
    /// @param sockfd the descriptor; the object takes ownership.
    /// @return 0, or -1 when the object already holds one or the mode
    ///         cannot be applied.
    int Attach(int sockfd);
    /// Gives the descriptor up without closing it.
    /// @return the descriptor (-1 when there was none); the object is empty.
    int Detach();

    /// @return the descriptor, -1 when empty.
    int GetHandle() const { return m_sockfd; }
    /// @return the socket kind, a SockKind code.
    unsigned int GetType() const { return m_type; }
    /// @return true while the object holds a descriptor.
    bool IsValid() const { return m_sockfd != -1; }
    /// @return true when the socket is (to be) blocking.
    bool GetBlockOpt() const { return m_block; }
    /// Sets the blocking mode, applying it at once to a held kernel socket
    /// (a failure is logged at Error "SetBlockOpt failed!").
    /// @param block true for blocking, false (the default) for non-blocking.
    void SetBlockOpt(bool block);

    /// The bound local address.
    /// @param[out] addr a CSockAddrIPv4, CSockAddrIPv6 or CSockAddrStorage
    ///        of the socket's family (a storage takes either).
    /// @return 0, or -1 (null @p addr, the other family, or a platform failure).
    int GetLocalAddr(CSockAddr* addr);
    /// The peer's address.
    /// @param[out] addr as for GetLocalAddr().
    /// @return 0, or -1.
    int GetRemoteAddr(CSockAddr* addr);

protected:
    /// For derived classes: holds @p fd (not yet in the registry) of kind @p type.
    /// @param fd a descriptor, or -1. @param type a SockKind code.
    CSock(int fd, unsigned int type);
    /// Applies m_block to the kernel socket.
    /// @return 0, or -1 (logged at Warn).
    int set_block_opt();

    /// For the socket families of the library: enters the object into the
    /// status registry (constructor) with no descriptor yet.
    void join_registry();
    /// Takes a descriptor the object has just created (socket, accept): a
    /// new valid status record is shared by the registry and the object.
    /// @param fd the new descriptor.
    void adopt_new_fd(int fd);
    /// Holds a descriptor that another object owns, as a view (as a copy
    /// does): Close() and the destructor only let go of the number. What the
    /// object held before is closed first.
    /// @param fd the descriptor; -1 leaves the object empty.
    void view_descriptor(int fd);
    /// The status check that option changes run first.
    /// @param method name for the log line.
    /// @return 0, or -1 with the "SockManager error!" line when another
    ///         object sharing the descriptor has closed it.
    int check_status(const char* method);
    /// Reads SO_SNDBUF or SO_RCVBUF.
    /// @param method name for the log line. @param send_buf true for the send buffer.
    /// @return the size in bytes, or -1.
    int get_buf_opt(const char* method, bool send_buf);
    /// Sets SO_SNDBUF or SO_RCVBUF.
    /// @param method name for the log line. @param send_buf true for the send buffer.
    /// @param size bytes.
    /// @return 0, or -1.
    int set_buf_opt(const char* method, bool send_buf, unsigned int size);
    /// Sets the IPv4 type-of-service byte.
    /// @param method name for the log line. @param dscp 0 to 255.
    /// @return 0, or -1.
    int set_qos_opt(const char* method, int dscp);
    /// Sets one int socket option, after the status check.
    /// @param method name for the log line. @param level, name the option.
    /// @param value its value.
    /// @return 0, or -1 (logged).
    int set_int_opt(const char* method, int level, int name, int value);
    /// The socket priority setting, which this platform does not offer.
    /// @param method name for the log line.
    /// @return -1, logged.
    int refuse_priority(const char* method);

    int m_sockfd;        ///< the descriptor, -1 when empty
    unsigned int m_type; ///< the SockKind code
    bool m_block;        ///< blocking mode wanted

private:
    bool m_registered; // the object has an entry in the registry's socket map
    bool m_view;       // the descriptor belongs to the object this one was copied from
};

} // namespace Quorix
} // namespace Darazad
