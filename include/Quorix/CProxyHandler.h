#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CSslAsyncStream;
struct SProxyHandlerData;

/// The helper handler of a client CSslAsyncStream.
///
/// It holds the stream's registration from the TCP connect to the end of the
/// TLS handshake, then registers the stream with the application's handler
/// for Write. Calls into the application go through the handler table by
/// identifier. Made and closed by its stream only; it frees itself in
/// handle_close(). Applications do not use it directly.
class QUORIX_EXPORT CProxyHandler : public CNetHandler {
public:
    /// Made by CSslAsyncStream.
    CProxyHandler();
    ~CProxyHandler() override;

    /// Drives the handshake, or forwards to the application's handler.
    /// @param fd the stream's descriptor. @return as CNetHandler::handle_input().
    int handle_input(int fd) override;
    /// Drives the connect and handshake, or forwards.
    /// @param fd the stream's descriptor. @return as CNetHandler::handle_output().
    int handle_output(int fd) override;
    /// Forwards to the application's handler.
    /// @param fd the stream's descriptor. @return its result.
    int handle_exception(int fd) override;
    /// A handshake that ran out of time fails; later ones are forwarded.
    /// @param fd the stream's descriptor. @return ignored.
    int handle_input_timeout(int fd) override;
    /// As handle_input_timeout(). @param fd the stream's descriptor. @return ignored.
    int handle_output_timeout(int fd) override;
    /// Frees the proxy. @param self this proxy. @return 0.
    int handle_close(CNetHandler* self) override;

    /// Hands the stream to the application: a Write registration with its handler.
    void registerNotifyUser();
    /// Hands the stream to the application by calling its handle_output() directly.
    /// @param fd the stream's descriptor.
    void notifyUser(int fd);

private:
    friend class CSslAsyncStream;

    int step_locked();
    void hand_over_locked();
    void notify(int64_t user_id, int fd);
    int forward(int fd, int which);

    SProxyHandlerData* m_data;
};

} // namespace Quorix
} // namespace Darazad
