// Guide step 10: CStrParser on an HTTP request head.
//
//   parser < request.txt   read a request head from standard input and print its parts
#include <Quorix/Quorix.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

using namespace Darazad::Quorix;

// [parser-head]
// The parser works on its own copy of the text and never reads past it,
// whatever the text holds: each step either moves the cursor and reports
// what it passed, or fails and leaves the cursor where it was.
static int print_head(const std::string& text) {
    CStrParser p(text.data(), static_cast<uint32_t>(text.size()));

    // Request line: METHOD SP TARGET SP VERSION CRLF
    char method[16], target[1024], version[16];
    if (p.ConsumeWord(method, sizeof method) <= 0 || p.ConsumeWhitespaceInLine() != 1 ||
        p.ConsumeWord(target, sizeof target) <= 0 || p.ConsumeWhitespaceInLine() != 1 ||
        p.ConsumeWord(version, sizeof version) <= 0 || p.ExpectEOL() < 0) {
        std::printf("parser: not a request line at offset %d\n", p.GetCurOffset());
        return 1;
    }
    std::printf("method=%s target=%s version=%s\n", method, target, version);

    // Header lines up to the empty line: NAME ":" OWS VALUE CRLF
    while (p.ExpectEOL() < 0) {
        char name[128], value[1024];
        if (p.ConsumeSentence(":\n", name, sizeof name) <= 0 || p.CheckPrevChar() != ':') {
            std::printf("parser: bad header line at offset %d\n", p.GetCurOffset());
            return 1;
        }
        p.ConsumeWhitespaceInLine();
        if (p.ConsumeSentence("\n", value, sizeof value) < 0) // the rest of the line and its line feed
            return 1;
        const size_t len = std::strlen(value);
        if (len > 0 && value[len - 1] == '\r')
            value[len - 1] = '\0';
        CStrParser field(name);
        if (field.CompareCase("content-length") == 0 && field.GetStringLen() == 14) {
            CStrParser number(value);
            const uint32_t length = number.ConsumeUint32();
            std::printf("header %s = %u (a number)\n", name, number.GetStatus() == 0 ? length : 0);
        } else {
            std::printf("header %s = %s\n", name, value);
        }
    }
    std::printf("parser: head of %d bytes, body starts at offset %d\n", p.GetStringLen(), p.GetCurOffset());
    return 0;
}
// [parser-head]

int main() {
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return print_head(text);
}
