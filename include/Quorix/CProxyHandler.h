#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CSslAsyncStream;
struct SProxyHandlerData;

// The helper handler of a client CSslAsyncStream: it holds the stream's
// registration from the TCP connect to the end of the TLS handshake, then
// registers the stream with the application's handler for Write. Calls into
// the application go through the handler table by identifier. Made and
// closed by its stream only; it frees itself in handle_close.
class QUORIX_EXPORT CProxyHandler : public CNetHandler {
public:
    CProxyHandler();
    ~CProxyHandler() override;

    int handle_input(int fd) override;
    int handle_output(int fd) override;
    int handle_exception(int fd) override;
    int handle_input_timeout(int fd) override;
    int handle_output_timeout(int fd) override;
    int handle_close(CNetHandler* self) override;

    // Hands the stream to the application: a Write registration with its handler.
    void registerNotifyUser();
    // Hands the stream to the application by calling its handle_output(fd) directly.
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
