#pragma once

#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CSockAddr;

// Base of every socket object: one descriptor, its kind and blocking mode.
// Closing and adopting descriptors is kept consistent with the process-wide
// socket status registry, so two objects sharing one descriptor never act on
// it after one of them closed it.
// Descriptors at or above the reliable-UDP transport's base belong to that
// transport: they are closed, and their addresses read, through it; the
// blocking mode applies to kernel sockets only.
//
// A copy (copy constructor or assignment) is a view of its source's
// descriptor: it never closes it, and its Close only lets go of the number.
// The source stays the owner and must outlive the copy's use of it.
class QUORIX_EXPORT CSock {
public:
    CSock();
    CSock(const CSock& other);
    CSock& operator=(const CSock& other);
    virtual ~CSock();

    // Registration hooks: -1 means the hook took the registration over.
    virtual int doProxyRegister(CNetHandler* owner, CSock& sock, unsigned int mask, int timeout);
    virtual int doProxyUnregisterSock(CNetHandler* owner, CSock& sock, unsigned int mask);
    virtual int doProxyRemoveSock(CNetHandler* owner, CSock& sock);

    int Close();
    int real_Close();
    int Attach(int sockfd);
    int Detach();

    int GetHandle() const { return m_sockfd; }
    unsigned int GetType() const { return m_type; }
    bool IsValid() const { return m_sockfd != -1; }
    bool GetBlockOpt() const { return m_block; }
    void SetBlockOpt(bool block);

    int GetLocalAddr(CSockAddr* addr);
    int GetRemoteAddr(CSockAddr* addr);

protected:
    CSock(int fd, unsigned int type);
    int set_block_opt();

    // For the socket families of the library: enters the object into the
    // status registry (constructor) with no descriptor yet.
    void join_registry();
    // Takes a descriptor the object has just created (socket, accept): a
    // new valid status record is shared by the registry and the object.
    void adopt_new_fd(int fd);
    // Holds `fd`, which another object owns, as a view (as a copy does):
    // Close and the destructor only let go of the number. What the object
    // held before is closed first; -1 leaves it empty.
    void view_descriptor(int fd);
    // The status check that option changes run first: -1, with the
    // "SockManager error!" line naming `method`, when another object sharing
    // the descriptor has closed it.
    int check_status(const char* method);
    // Socket-level buffer sizes (SO_SNDBUF / SO_RCVBUF), logged as `method`.
    int get_buf_opt(const char* method, bool send_buf);
    int set_buf_opt(const char* method, bool send_buf, unsigned int size);
    // The type-of-service byte (0 to 255) and the refused priority setting
    // that the stream and datagram classes share.
    int set_qos_opt(const char* method, int dscp);
    // One int socket option, after the status check; failures logged as
    // `method`.
    int set_int_opt(const char* method, int level, int name, int value);
    int refuse_priority(const char* method);

    int m_sockfd;
    unsigned int m_type;
    bool m_block;

private:
    bool m_registered; // the object has an entry in the registry's socket map
    bool m_view;       // the descriptor belongs to the object this one was copied from
};

} // namespace Quorix
} // namespace Darazad
