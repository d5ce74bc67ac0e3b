#include <Quorix/CSockAddr.h>

#include <Quorix/Types.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Darazad {
namespace Quorix {

namespace {

const unsigned short RESERVED_PORTS[] = {1900, 3800, 5000, 5050, 9999, 37776, 37777, 37778, 39999};

} // namespace

CSockAddr::CSockAddr() : m_type(SOCKADDR_TYPE_NONE) {}

CSockAddr::CSockAddr(unsigned int type) : m_type(type) {}

CSockAddr::CSockAddr(const CSockAddr& other) : m_type(other.m_type) {}

CSockAddr& CSockAddr::operator=(const CSockAddr& other) {
    m_type = other.m_type;
    return *this;
}

CSockAddr::~CSockAddr() = default;

unsigned int CSockAddr::GetType() const { return m_type; }

bool CSockAddr::IsReserved() const {
    if (m_type != SOCKADDR_TYPE_IPV4)
        return false;
    sockaddr_storage storage;
    if (GetAddr(reinterpret_cast<sockaddr*>(&storage)) == nullptr)
        return false;
    sockaddr_in sa;
    memcpy(&sa, &storage, sizeof sa);
    unsigned short port = ntohs(sa.sin_port);
    if (port <= 1024 || (port >= 37780 && port <= 37880) || (port >= 8090 && port <= 8121))
        return true;
    return std::find(std::begin(RESERVED_PORTS), std::end(RESERVED_PORTS), port) != std::end(RESERVED_PORTS);
}

} // namespace Quorix
} // namespace Darazad
