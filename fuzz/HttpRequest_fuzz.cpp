// The relay's HTTP request reader: head detection and the request line, fed
// in the pieces a client may send, then the responses built from it.
#include "FuzzSupport.h"

#include "HttpRequest.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

using namespace LiveRelay;
using QuorixFuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Reads as the relay gets them: pieces appended until the head is
    // complete or too long.
    std::string received;
    bool complete = false;
    while (in.remaining_bytes() > 0 && !complete && received.size() <= kMaxRequestHead) {
        const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 512);
        received += in.ConsumeBytesAsString(piece);
        complete = requestHeadComplete(received);
    }
    HttpRequest request;
    if (!parseRequest(received, request))
        return 0;
    if (request.path.empty() || request.path[0] != '/')
        broken("request path not absolute", received);
    if (request.path.find_first_of("?#") != std::string::npos)
        broken("request path keeps its query", received);
    if (request.method.empty() || request.method.find(' ') != std::string::npos)
        broken("bad request method taken", received);
    const std::string head = streamResponseHead(request);
    const std::string page = textResponse(request.http10, 404, "Not Found", request.path, "Allow: GET");
    if (head.compare(0, 9, request.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") != 0 || page.find("\r\n\r\n") == std::string::npos)
        broken("response head malformed", received);
    return 0;
}
