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

    int m_sockfd;
    unsigned int m_type;
    bool m_block;
};

} // namespace Quorix
} // namespace Darazad
