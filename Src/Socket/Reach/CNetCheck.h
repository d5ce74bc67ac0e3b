#pragma once

#include "Socket/Addr/AddrRecords.h"

#include <Darazad/Ostra/Mutex.h>
#include <Quorix/CNetHandler.h>
#include <Quorix/CSockStream.h>

#include <cstdint>
#include <memory>

namespace Darazad {
namespace Quorix {

class CSockAddr;

// What one reachability request shares with its probes. A probe may decide
// after its request has ended and the slot serves the next one; it answers
// only while the request's generation is still the one it was started
// with, tested under the lock that the request's owner frees the slot under.
struct NetCheckRequest {
    Ostra::CMutex lock;      // guards every field
    uint64_t generation = 0; // changes whenever the slot is claimed or freed
    bool has_result = false;
    ADDR_RECORD result; // the fastest connection so far
    uint64_t result_us = 0;
    int launched = 0; // probes connecting for this generation
    int failed = 0;   // of them: connect failed, exception or timeout
};

// One probe: a non-blocking TCP connect to one candidate, watched by the
// reactor for write readiness on the public pool. It frees itself in
// handle_close once its owner has closed it.
class CNetCheck : public CNetHandler {
public:
    CNetCheck();

    // Connects to `addr` (the candidate `ipstr` of `family`) and registers
    // for write readiness, with a reactor time limit of `timeout_ms` (0:
    // none). Called with `request`'s lock held. 0 or -1.
    int StartSession(const CSockAddr& addr, const char* ipstr, int family,
                     const std::shared_ptr<NetCheckRequest>& request, uint64_t generation,
                     unsigned long long timeout_ms);
    // Takes the socket off the reactor and closes the probe.
    void Finish();

    int handle_output(int fd) override;
    int handle_exception(int fd) override;
    int handle_output_timeout(int fd) override;
    int handle_close(CNetHandler* self) override;

private:
    ~CNetCheck() override;

    // Counts the outcome for the probe's request, unless that has ended.
    void decided(bool connected);

    std::shared_ptr<NetCheckRequest> m_request; // null until started
    uint64_t m_generation = 0;
    CSockStream m_stream;
    char m_ipstr[ADDR_RECORD_TEXT_LEN];
    int m_family = 0;
    uint64_t m_start_us = 0;
    uint64_t m_connect_us = 0;
};

} // namespace Quorix
} // namespace Darazad
