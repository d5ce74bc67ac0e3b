#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;
struct SSockDgramData;

/// A UDP socket, with broadcast and multicast.
///
/// Non-blocking unless SetBlockOpt(true) is asked for; it never waits,
/// except in Recv_r() and Recv_n(). It may be bound, joined to the multicast
/// group its bind address names, and given a default remote; a unicast
/// remote connects the socket, so that it then exchanges datagrams with that
/// peer alone. Every send is made with MSG_NOSIGNAL. Failures are logged at
/// Warn with "error:%d, %s". One object must not be used by two threads at
/// once.
class QUORIX_EXPORT CSockDgram : public CSock {
public:
    /// An empty socket (SOCK_KIND_DGRAM).
    CSockDgram();
    /// Leaves the group and closes the socket it owns.
    ~CSockDgram() override;
    CSockDgram(const CSockDgram&) = delete;
    CSockDgram& operator=(const CSockDgram&) = delete;

    /// Open(@p addr, false, true).
    /// @param addr address to bind (see the three-argument form), or null.
    /// @return 0, or -1.
    int Open(const CSockAddr* addr);
    /// Open(@p addr, @p reuseaddr, true).
    /// @param addr address to bind, or null. @param reuseaddr share the port.
    /// @return 0, or -1.
    int Open(const CSockAddr* addr, bool reuseaddr);
    /// Makes a new socket of the family of @p addr (IPv4 when null). A
    /// socket held before is closed first, and its remote and group are
    /// forgotten.
    /// @param addr address to bind, or null for none. A multicast group
    ///        address binds the wildcard address with the group's port and
    ///        joins the group on the default interface. Its text must fit
    ///        into 63 characters.
    /// @param reuseaddr let other sockets bind the same port (needs a port).
    /// @param v6only keep an IPv6 socket off IPv4.
    /// @return 0, or -1.
    int Open(const CSockAddr* addr, bool reuseaddr, bool v6only);
    /// Sets the default destination of Send() and WriteV(). A unicast
    /// remote connects the socket to it; a broadcast remote
    /// (255.255.255.255 or the broadcast address of one of this host's
    /// interfaces) switches broadcasting on; neither it nor a group address
    /// is connected to.
    /// @param remote the destination.
    /// @return 0, or -1 (a failed connect closes the socket).
    int SetRemote(const CSockAddr* remote);
    /// Sends one datagram.
    /// @param buf bytes. @param len how many.
    /// @param remote destination, or null for the default remote.
    /// @return bytes sent, 0 when the socket cannot take it now, -1 on failure.
    int Send(const char* buf, unsigned int len, const CSockAddr* remote);
    /// Sends one datagram gathered from buffers, to the peer the socket is
    /// connected to (so not to a broadcast or group remote).
    /// @param vec buffers; only the first 1024 are used. @param count how many.
    /// @return bytes sent, 0 when the socket cannot take it now, -1 on failure.
    int WriteV(const iovec* vec, int count);
    /// Receives one datagram.
    /// @param[out] buf room for @p len bytes. @param len its size; a larger
    ///        datagram is dropped and fails with errno EMSGSIZE.
    /// @param[out] remote receives the sender, or null (an IPv6 sender is
    ///        not put into a CSockAddrIPv4).
    /// @return bytes received, 0 when nothing is available, -1 on failure.
    int Recv(char* buf, unsigned int len, CSockAddr* remote);
    /// Waits for a datagram, then receives it as Recv().
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @param[out] remote receives the sender, or null.
    /// @param timeout_us limit in microseconds.
    /// @return bytes received, 0 when nothing arrived in time, -1 on failure.
    int Recv_r(char* buf, unsigned int len, CSockAddr* remote, int timeout_us);
    /// Recv_r(@p buf, @p len, null, @p timeout_us).
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @param timeout_us limit in microseconds.
    /// @return bytes received, 0 when nothing arrived in time, -1 on failure.
    int Recv_n(char* buf, unsigned int len, int timeout_us);
    /// Not offered on this platform.
    /// @param buf unused. @param len unused. @param local unused. @param remote unused.
    /// @return -1.
    int RecvMsg(char* buf, unsigned int len, CSockAddr* local, CSockAddr* remote);
    /// Multicast time-to-live (IPv4) or hop limit (IPv6) of the datagrams
    /// this socket sends.
    /// @param ttl hops. @return 0, or -1.
    int SetMulticastTTL(unsigned char ttl);
    /// Whether the datagrams this socket sends to its group also reach
    /// members on this host; needs a group joined by Open().
    /// @param loop true to deliver them locally. @return 0, or -1.
    int SetMulticastLoop(bool loop);
    /// Moves the membership of an IPv4 group joined by Open() to another
    /// interface, and sends group datagrams through it.
    /// @param ifaddr the interface's IPv4 address, host order.
    /// @return 0, or -1.
    int SetMulticastIF(unsigned int ifaddr);
    /// As SetMulticastIF(unsigned int) for an IPv4 group; for an IPv6 group
    /// the system's default interface is used.
    /// @param ifip the interface's address in dotted decimal.
    /// @return 0, or -1.
    int SetMulticastIF(const char* ifip);
    /// Source filters are not offered.
    /// @param sources unused. @param flag unused. @param count unused.
    /// @return -1.
    int SetMulticastFilter(const unsigned int* sources, unsigned int flag, unsigned int count);
    /// Source filters are not offered.
    /// @param sources unused. @param flag unused. @param count unused.
    /// @return -1.
    int SetMulticastFilter(const char** sources, unsigned int flag, unsigned int count);
    /// The IPv4 type-of-service byte. @param dscp 0 to 255. @return 0, or -1.
    int SetSockQos(int dscp);
    /// Not offered on this platform. @param priority ignored. @return -1.
    int SetSockPriority(int priority);
    /// SO_SNDBUF. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// SO_RCVBUF. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);
    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// @return the receive buffer size in bytes, or -1.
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
