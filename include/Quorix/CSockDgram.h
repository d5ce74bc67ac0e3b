#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;
struct SSockDgramData;

// A UDP socket, non-blocking unless SetBlockOpt(true) is asked for. It
// never waits, except in Recv_r and Recv_n. It may be bound, joined to the
// multicast group its bind address names, and given a default remote; a
// unicast remote connects the socket, so that it then exchanges datagrams
// with that peer alone. Every send is made with MSG_NOSIGNAL.
// One object must not be used by two threads at once.
class QUORIX_EXPORT CSockDgram : public CSock {
public:
    CSockDgram();
    ~CSockDgram() override;
    CSockDgram(const CSockDgram&) = delete;
    CSockDgram& operator=(const CSockDgram&) = delete;

    // Open(addr, false, true).
    int Open(const CSockAddr* addr);
    // Open(addr, reuseaddr, true).
    int Open(const CSockAddr* addr, bool reuseaddr);
    // A new socket of the family of `addr` (IPv4 when null), bound to `addr`
    // unless it is null; a group address binds the wildcard address with the
    // group's port and joins the group on the default interface. The bind
    // address is taken from the text of `addr`, which must fit into 63
    // characters. `reuseaddr` (needs an address with a port) lets other
    // sockets bind the same port; `v6only` keeps an IPv6 socket off IPv4.
    // A socket held before is closed first, and its remote and group are
    // forgotten. 0 or -1.
    int Open(const CSockAddr* addr, bool reuseaddr, bool v6only);

    // The default destination of Send and WriteV. A unicast remote connects
    // the socket to it; a broadcast remote (255.255.255.255 or the broadcast
    // address of one of this host's interfaces) switches broadcasting on,
    // and neither it nor a group address is connected to. 0 or -1; a failed
    // connect closes the socket.
    int SetRemote(const CSockAddr* remote);

    // One datagram to `remote` (null: the default remote). Bytes sent, 0
    // when the socket cannot take it now, -1 on failure.
    int Send(const char* buf, unsigned int len, const CSockAddr* remote);
    // One datagram gathered from at most the first 1024 buffers, to the peer
    // the socket is connected to (so not to a broadcast or group remote).
    // Bytes sent, 0 when the socket cannot take it now, -1 on failure.
    int WriteV(const iovec* vec, int count);
    // One datagram into `buf` and, when `remote` is given, its sender
    // (an IPv6 sender is not put into a CSockAddrIPv4). Bytes received, 0
    // when nothing is available, -1 on failure; a datagram larger than `len`
    // is dropped and fails with errno EMSGSIZE.
    int Recv(char* buf, unsigned int len, CSockAddr* remote);
    // Waits up to `timeout_us` microseconds for a datagram. Bytes received,
    // 0 when nothing arrived in time, -1 on failure.
    int Recv_r(char* buf, unsigned int len, CSockAddr* remote, int timeout_us);
    // Recv_r(buf, len, null, timeout_us).
    int Recv_n(char* buf, unsigned int len, int timeout_us);
    // Not offered: always -1.
    int RecvMsg(char* buf, unsigned int len, CSockAddr* local, CSockAddr* remote);

    // Multicast time-to-live (IPv4) or hop limit (IPv6) of the datagrams
    // this socket sends.
    int SetMulticastTTL(unsigned char ttl);
    // Needs a group joined by Open. Whether the datagrams this socket sends
    // to a group are delivered to members on this host as well (set on this,
    // the sending, socket).
    int SetMulticastLoop(bool loop);
    // Needs an IPv4 group joined by Open: moves the membership to the
    // interface with the address `ifaddr` (host order) and sends group
    // datagrams through it.
    int SetMulticastIF(unsigned int ifaddr);
    // `ifip` in dotted decimal, as SetMulticastIF(unsigned int), for an IPv4
    // group; for an IPv6 group the system's default interface is used.
    int SetMulticastIF(const char* ifip);
    // Source filters are not offered: always -1.
    int SetMulticastFilter(const unsigned int* sources, unsigned int flag, unsigned int count);
    int SetMulticastFilter(const char** sources, unsigned int flag, unsigned int count);

    // The IPv4 type-of-service byte, 0 to 255.
    int SetSockQos(int dscp);
    // Not offered: always -1.
    int SetSockPriority(int priority);
    int SetSockSendBuf(unsigned int size);
    int SetSockRecvBuf(unsigned int size);
    int GetSockSendBuf();
    int GetSockRecvBuf();

private:
    int create_socket(const char* method, unsigned int family);
    int open_ipv4(const char* method, const CSockAddr& addr, bool reuseaddr);
    int open_ipv6(const char* method, const CSockAddr& addr, bool reuseaddr, bool v6only);
    bool bind_text(const char* method, const CSockAddr& addr, char* text, unsigned int len);
    int set_reuse(const char* method, bool reuseaddr, unsigned short port);
    void forget_addresses();
    int refuse_filter(unsigned int flag, bool text_form, bool sources_ok);

    SSockDgramData* m_data;
};

} // namespace Quorix
} // namespace Darazad
