/*
 * Keeps a private, zero-terminated copy of a text with a cursor into it, at which callers compare,
 * search, consume or replace. The text lives in SState, whose adopt swaps in a new block, so a
 * pointer from GetString is good only until the next Attach, Append or growing replacement. Number
 * readers also set a status, which tells a failed read from a real -1 or 0. Numbers and addresses
 * are replaced through replace_in_place, which edits the block itself unless the new text is
 * longer. Nothing here locks, so threads sharing a parser must be kept apart by the caller.
 */
#include <Quorix/CStrParser.h>

#include "Socket/Addr/AddrText.h"

#include <cfloat>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

namespace Darazad {
namespace Quorix {

namespace {

// Zero bytes kept after the text, so the byte at index length is always 0.
constexpr int kSpare = 10;
// Longest text the parser holds: length, the line break a growing
// replacement may add and the spare bytes stay within an int.
constexpr int64_t kMaxLength = INT_MAX - 16;
// Room for the decimal form of any 64-bit number and for "%f" of any double
// (309 integer digits, sign, point and six decimals).
constexpr size_t kNumberText = 400;

// The block an empty parser points at; never written, never freed.
char g_empty[kSpare] = {};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. These
// tests are plain ASCII, so the process locale does not change how a text is parsed.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWordChar(unsigned char c) { return c >= 33 && c <= 126; }
bool isAddrChar(unsigned char c) { return isHexDigit(c) || c == ':' || c == '.' || c == '%'; }
unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// The character must already have passed isHexDigit; anything else gives a meaningless number.
int hexValue(unsigned char c) {
    if (isDigit(c))
        return c - '0';
    return upper(c) - 'A' + 10;
}

// Decimal digits in [p, end) as a value that saturates at UINT64_MAX.
uint64_t readMagnitude(const char* p, const char* end, bool* overflow) {
    uint64_t v = 0;
    *overflow = false;
    for (; p < end && isDigit(static_cast<unsigned char>(*p)); ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so v never wraps. For 18446744073709551615 the last step has v
        // = 1844674407370955161 and d = 5, which still fits; a last digit of 6 lowers the limit by
        // one and saturates.
        if (v > (UINT64_MAX - d) / 10) {
            *overflow = true;
            return UINT64_MAX;
        }
        v = v * 10 + d;
    }
    return v;
}

// One part of a dotted IPv4 address: digits from *p whose value fits an int.
bool readQuadPart(const char* text, int len, int* p, int* value) {
    int64_t v = 0;
    const int from = *p;
    while (*p < len && isDigit(static_cast<unsigned char>(text[*p]))) {
        v = v * 10 + (text[*p] - '0');
        // Checked after each digit, so v stays far below the int64_t limit however long the run of
        // digits is.
        if (v > INT_MAX)
            return false;
        ++*p;
    }
    *value = static_cast<int>(v);
    return *p > from;
}

// "%d.%d.%d.%d" of the parts into dst, cut to size - 1 characters.
void printQuad(const int parts[4], char* dst, uint32_t size) {
    // Four parts of at most 10 digits and three dots make 43 characters. The parts must not be
    // negative, and size must be at least 1 because size - 1 is unsigned.
    char text[48];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        char digits[12];
        size_t d = 0;
        unsigned v = static_cast<unsigned>(parts[i]);
        do {
            digits[d++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        // The digits were produced lowest first, so they are copied out backwards.
        while (d > 0)
            text[n++] = digits[--d];
        if (i < 3)
            text[n++] = '.';
    }
    const size_t m = n < size - 1 ? n : size - 1;
    memcpy(dst, text, m);
    dst[m] = '\0';
}

// The strlen(str) characters at `at` (of which `left` remain) against str:
// 0 when equal, -1 or 1 as the bytes compare, -1 when fewer remain.
int compareAt(const char* at, int left, const char* str, bool fold) {
    if (str == nullptr)
        return -1;
    const size_t n = strlen(str);
    if (static_cast<size_t>(left) < n)
        return -1;
    // Only the length of str is compared, so this is a prefix test: "GET /" against "GET" gives 0.
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = static_cast<unsigned char>(at[i]);
        unsigned char b = static_cast<unsigned char>(str[i]);
        if (fold) {
            a = upper(a);
            b = upper(b);
        }
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

// calloc supplies the zero bytes behind the text, so callers copy only the characters and write no
// terminator. Returns null when memory runs out.
char* allocBlock(int64_t length) { return static_cast<char*>(calloc(static_cast<size_t>(length) + kSpare, 1)); }

int addrType(const char* addr) {
    in_addr v4;
    if (parseIPv4Literal(addr, &v4))
        return 4;
    sockaddr_in6 v6{};
    if (parseIPv6Literal(addr, &v6, nullptr))
        return isIPv4Mapped(v6.sin6_addr) ? 4 : 6;
    return -1;
}

} // namespace

// Owns the text block. The cursor runs from 0 to length, where length means that everything was
// consumed; reading the byte there still gives 0.
struct CStrParser::SState {
    char* text = g_empty;
    int length = 0;
    int cursor = 0;
    int status = 0;

    ~SState() { release(); }
    void release() {
        if (text != g_empty)
            free(text);
        text = g_empty;
    }
    // Takes ownership of block and frees the old one, so whatever is still needed from the old
    // text must be copied first. The cursor is left alone; a caller that changes the text entirely
    // has to reset it.
    void adopt(char* block, int len) {
        release();
        text = block;
        length = len;
    }
    // Index of the first `ch` in [from, length), or -1.
    int find(int from, char ch) const {
        if (from >= length)
            return -1;
        const void* hit = memchr(text + from, ch, static_cast<size_t>(length - from));
        return hit ? static_cast<int>(static_cast<const char*>(hit) - text) : -1;
    }
    // Index of the last line feed before `pos`, or -1.
    int lastFeedBefore(int pos) const {
        for (int i = pos - 1; i >= 0; --i)
            if (text[i] == '\n')
                return i;
        return -1;
    }
    // The result is an inclusive index: the line feed itself, or the last character when the line
    // has none. An empty text gives -1.
    int lineTail() const {
        const int lf = find(cursor, '\n');
        return lf >= 0 ? lf : length - 1;
    }
    // Start of the first line examined by the head searches: the cursor
    // when it is at a line head, else the start of the next line.
    int firstLineFrom() const {
        if (cursor == 0 || text[cursor - 1] == '\n')
            return cursor;
        const int lf = find(cursor, '\n');
        return lf >= 0 ? lf + 1 : length;
    }
    // Start of the first line at or after `start` that begins with `head`
    // (hl characters), or -1.
    int matchLine(int start, const char* head, size_t hl) const {
        for (int p = start; p < length;) {
            // Later lines start even closer to the end, so once the head no longer fits the search
            // can stop.
            if (static_cast<size_t>(length - p) < hl)
                return -1;
            if (memcmp(text + p, head, hl) == 0)
                return p;
            const int lf = find(p, '\n');
            if (lf < 0)
                return -1;
            p = lf + 1;
        }
        return -1;
    }
    // Moves onto the first character at or after the cursor for which
    // `stop` holds; the count passed, or -1.
    template <class Stop> int consumeTo(Stop stop) {
        // On failure the cursor stays where it was, unlike consumeWhile, which cannot fail and
        // returns 0 when nothing matches.
        for (int p = cursor; p < length; ++p) {
            if (stop(static_cast<unsigned char>(text[p]))) {
                const int n = p - cursor;
                cursor = p;
                return n;
            }
        }
        return -1;
    }
    // Moves past characters while `take` holds; the count passed.
    template <class Take> int consumeWhile(Take take) {
        int p = cursor;
        while (p < length && take(static_cast<unsigned char>(text[p])))
            ++p;
        const int n = p - cursor;
        cursor = p;
        return n;
    }
};

CStrParser::CStrParser() : m_state(new SState) {}

// A constructor cannot return the result of Attach. A copy that fails shows as GetStatus() -1; a
// null text leaves an empty parser with status 0.
CStrParser::CStrParser(const char* text) : CStrParser() { Attach(text); }

CStrParser::CStrParser(const char* text, uint32_t len) : CStrParser() { Attach(text, len); }

CStrParser::~CStrParser() { delete m_state; }

int CStrParser::Attach(const char* text) {
    if (text == nullptr)
        return -1;
    const size_t len = strlen(text);
    if (len > UINT32_MAX) {
        m_state->status = -1;
        return -1;
    }
    return Attach(text, static_cast<uint32_t>(len));
}

// Replaces the text and rewinds the cursor. On failure the old text and cursor stay in use. The
// bytes may include zeros, so GetStringLen, not strlen, gives the true length.
int CStrParser::Attach(const char* text, uint32_t len) {
    SState& s = *m_state;
    if (text == nullptr)
        return -1;
    char* block = len <= kMaxLength ? allocBlock(len) : nullptr;
    if (block == nullptr) {
        s.status = -1;
        return -1;
    }
    // Copying before adopt lets text point into the block that adopt frees.
    memcpy(block, text, len);
    s.adopt(block, static_cast<int>(len));
    s.cursor = 0;
    s.status = 0;
    return 0;
}

int CStrParser::Append(const char* text) {
    SState& s = *m_state;
    if (text == nullptr)
        return -1;
    const size_t add = strlen(text);
    if (add > static_cast<size_t>(kMaxLength - s.length))
        return -1;
    const int length = s.length + static_cast<int>(add);
    char* block = allocBlock(length);
    if (block == nullptr)
        return -1;
    // Both copies are made before adopt frees the old block, so text may be part of this parser's
    // own string. Cursor and status are kept, and parsing can go on into the added part.
    memcpy(block, s.text, static_cast<size_t>(s.length));
    memcpy(block + s.length, text, add);
    s.adopt(block, length);
    return length;
}

const char* CStrParser::GetString() const { return m_state->text; }

int CStrParser::GetStringLen() const { return m_state->length; }

int CStrParser::GetStatus() const { return m_state->status; }

int CStrParser::GetCurOffset() const { return m_state->cursor; }

void CStrParser::ResetAll() {
    m_state->cursor = 0;
    m_state->status = 0;
}

// Clamps instead of failing: a negative offset goes to 0, and one past the end goes to the last
// character, not behind it. The return value is the offset really reached.
int CStrParser::LocateOffset(int off) {
    SState& s = *m_state;
    if (off < 0 || s.length == 0)
        s.cursor = 0;
    else if (off >= s.length)
        s.cursor = s.length - 1;
    else
        s.cursor = off;
    return s.cursor;
}

char CStrParser::GetCurChar() const {
    const SState& s = *m_state;
    return s.cursor < s.length ? s.text[s.cursor] : 0;
}

char CStrParser::CheckPrevChar() const {
    const SState& s = *m_state;
    return s.cursor > 0 ? s.text[s.cursor - 1] : 0;
}

void CStrParser::ResetToLineHead() {
    SState& s = *m_state;
    const int lf = s.lastFeedBefore(s.cursor);
    // When the cursor is past a final line feed, the next line would start at the end of the text,
    // so the cursor goes onto that line feed instead. For "ab\n" with the cursor at 3 the result
    // is 2; for "a\nbc" at 3 it is also 2, the head of "bc".
    s.cursor = (lf >= 0 && lf == s.length - 1) ? lf : lf + 1;
}

// Counts line feeds over the whole text, whatever the cursor, so a last line without one is not
// counted: "a\nb" gives 1.
int CStrParser::GetLineNum() const {
    const SState& s = *m_state;
    int n = 0;
    for (int p = s.find(0, '\n'); p >= 0; p = s.find(p + 1, '\n'))
        ++n;
    return n;
}

uint32_t CStrParser::GetCurLinelength() const {
    const SState& s = *m_state;
    const int head = s.lastFeedBefore(s.cursor) + 1;
    const int lf = s.find(s.cursor, '\n');
    // Without a line feed the line runs to the end of the text, and a final carriage return is
    // counted as part of it.
    if (lf < 0)
        return static_cast<uint32_t>(s.length - head);
    // For "ab\r\ncd" with the cursor at 1, head is 0 and lf is 3, so n is 3 and becomes 2 once the
    // carriage return is dropped.
    int n = lf - head;
    if (n > 0 && s.text[lf - 1] == '\r')
        --n;
    return static_cast<uint32_t>(n);
}

// Counts matching lines from the cursor on without moving it. A line the cursor stands in the
// middle of is skipped, because its head lies behind.
int CStrParser::GetLineNumWithHead(const char* head) const {
    const SState& s = *m_state;
    if (head == nullptr)
        return -1;
    const size_t hl = strlen(head);
    int n = 0;
    for (int p = s.matchLine(s.firstLineFrom(), head, hl); p >= 0;) {
        ++n;
        const int lf = s.find(p, '\n');
        p = lf < 0 ? -1 : s.matchLine(lf + 1, head, hl);
    }
    return n;
}

// Finds the next line starting with head, moves the cursor beyond it and copies the line, head
// included, without its line break. The return value is the full line length even when dst cuts
// it, 0 when there is no dst, and -1 with the cursor unmoved when no line matches.
int CStrParser::GetLineWithHead(const char* head, char* dst, uint32_t size) {
    SState& s = *m_state;
    if (head == nullptr)
        return -1;
    const int p = s.matchLine(s.firstLineFrom(), head, strlen(head));
    if (p < 0)
        return -1;
    const int lf = s.find(p, '\n');
    int end = lf < 0 ? s.length : lf;
    if (lf >= 0 && end > p && s.text[end - 1] == '\r')
        --end;
    // Goes to the start of the following line, or to the last character when nothing follows, so
    // the cursor stays inside the text.
    s.cursor = (lf >= 0 && lf + 1 < s.length) ? lf + 1 : s.length - 1;
    if (dst == nullptr || size == 0)
        return 0;
    return copy_out(p, end - p, dst, size);
}

int CStrParser::Compare(const char* str) const {
    const SState& s = *m_state;
    return compareAt(s.text + s.cursor, s.length - s.cursor, str, false);
}

int CStrParser::CompareCase(const char* str) const {
    const SState& s = *m_state;
    return compareAt(s.text + s.cursor, s.length - s.cursor, str, true);
}

// Returns the new offset, which is at least 1, or -1 with the cursor unmoved.
int CStrParser::Expect(char ch) {
    SState& s = *m_state;
    if (s.cursor >= s.length || s.text[s.cursor] != ch)
        return -1;
    return ++s.cursor;
}

int CStrParser::ExpectEOL() {
    SState& s = *m_state;
    int p = s.cursor;
    // The carriage return is optional, but one without a line feed after it is no line end and is
    // not consumed.
    if (p < s.length && s.text[p] == '\r')
        ++p;
    if (p >= s.length || s.text[p] != '\n')
        return -1;
    s.cursor = p + 1;
    return s.cursor;
}

// The Locate calls return the offset of the match and put the cursor on its first character.
// Repeating the call therefore finds the same match until the cursor is moved on.
int CStrParser::LocateString(const char* str) { return locate(str, m_state->length - 1, false); }

int CStrParser::LocateStringCase(const char* str) { return locate(str, m_state->length - 1, true); }

// The search stops at the line feed that ends the current line; a match may include that line feed
// but not reach past it.
int CStrParser::LocateStringInLine(const char* str) { return locate(str, m_state->lineTail(), false); }

int CStrParser::LocateStringInLineCase(const char* str) { return locate(str, m_state->lineTail(), true); }

uint8_t* CStrParser::MemMem(uint8_t* hay, int hay_len, uint8_t* needle, int needle_len) {
    if (hay == nullptr || needle == nullptr || hay_len < 1 || needle_len < 1 || needle_len > hay_len)
        return nullptr;
    // The first byte by memchr, the rest compared: faster than memmem on
    // the short lines of protocol text.
    uint8_t* p = hay;
    // Last position where the whole needle still fits. Limiting memchr to it keeps the memcmp
    // below within hay: 10 bytes and a needle of 4 give index 6.
    uint8_t* const last = hay + hay_len - needle_len;
    while (p <= last) {
        p = static_cast<uint8_t*>(memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr)
            return nullptr;
        if (memcmp(p + 1, needle + 1, static_cast<size_t>(needle_len) - 1) == 0)
            return p;
        ++p;
    }
    return nullptr;
}

// Folds only the ASCII letters, so other bytes have to be equal.
uint8_t* CStrParser::MemMemCase(uint8_t* hay, int hay_len, uint8_t* needle, int needle_len) {
    if (hay == nullptr || needle == nullptr || hay_len < 1 || needle_len < 1 || needle_len > hay_len)
        return nullptr;
    const unsigned char first = upper(needle[0]);
    for (int i = 0; i <= hay_len - needle_len; ++i) {
        if (upper(hay[i]) != first)
            continue;
        int k = 1;
        while (k < needle_len && upper(hay[i + k]) == upper(needle[k]))
            ++k;
        if (k == needle_len)
            return hay + i;
    }
    return nullptr;
}

int CStrParser::ConsumeWhitespace() {
    return m_state->consumeWhile([](unsigned char c) { return isSpace(c); });
}

int CStrParser::ConsumeWhitespaceInLine() {
    return m_state->consumeWhile([](unsigned char c) { return isSpace(c) && c != '\r' && c != '\n'; });
}

// A word is a run of printable ASCII without blanks. The whole run is passed and counted even when
// dst is too small, so a result of size or more means that the copy was cut.
int CStrParser::ConsumeWord(char* dst, uint32_t size) {
    const int from = m_state->cursor;
    const int n = m_state->consumeWhile([](unsigned char c) { return isWordChar(c); });
    copy_out(from, n, dst, size);
    return n;
}

int CStrParser::ConsumeLength(uint32_t n, char* dst, uint32_t size) {
    SState& s = *m_state;
    // Signed 64-bit, so that any uint32_t n compares correctly with what is left; a request beyond
    // the end is shortened.
    const int64_t left = s.length - s.cursor;
    const int count = static_cast<int>(n < left ? n : left);
    copy_out(s.cursor, count, dst, size);
    s.cursor += count;
    return count;
}

// Reads up to one of the delimiters and also passes that delimiter. With delimiter "," the text
// "a,b" gives 1 and leaves the cursor on "b". An empty field gives 0 and leaves dst untouched,
// while -1 means that the text was already used up.
int CStrParser::ConsumeSentence(const char* delims, char* dst, uint32_t size) {
    SState& s = *m_state;
    if (delims == nullptr || s.cursor >= s.length)
        return -1;
    const size_t dl = strlen(delims);
    int p = s.cursor;
    // The length excludes the terminator of delims, so a zero byte in the text does not count as a
    // delimiter.
    while (p < s.length && memchr(delims, s.text[p], dl) == nullptr)
        ++p;
    const int n = p - s.cursor;
    if (n >= 1)
        copy_out(s.cursor, n, dst, size);
    s.cursor = p < s.length ? p + 1 : s.length;
    return n;
}

int CStrParser::ConsumeUntil(char ch) {
    SState& s = *m_state;
    const int p = s.find(s.cursor, ch);
    if (p < 0)
        return -1;
    const int n = p - s.cursor;
    s.cursor = p;
    return n;
}

// The table is indexed by byte value and needs 256 entries; a nonzero entry stops the scan. The
// cursor ends on the stopping character, not behind it.
int CStrParser::ConsumeUntil(const uint8_t* table) {
    if (table == nullptr)
        return -1;
    return m_state->consumeTo([table](unsigned char c) { return table[c] != 0; });
}

int CStrParser::ConsumeUntilinLine(char ch) {
    SState& s = *m_state;
    for (int p = s.cursor; p < s.length; ++p) {
        // Tested before the line feed check, so looking for '\n' itself works.
        if (s.text[p] == ch) {
            const int n = p - s.cursor;
            s.cursor = p;
            return n;
        }
        if (s.text[p] == '\n')
            return -1;
    }
    return -1;
}

int CStrParser::ConsumeUntilinLine(const uint8_t* table) {
    if (table == nullptr)
        return -1;
    // Here the line feed is a stop like the table's own characters: the cursor lands on it and the
    // count is returned. The overload for a single character returns -1 in that case, so callers
    // of this one must look at the current character.
    return m_state->consumeTo([table](unsigned char c) { return table[c] != 0 || c == '\n'; });
}

int CStrParser::ConsumeUntilNextLine() { return GetThruEOL(); }

int CStrParser::ConsumeUntilDigit() {
    return m_state->consumeTo([](unsigned char c) { return isDigit(c); });
}

int CStrParser::ConsumeUntilHexDigit() {
    return m_state->consumeTo([](unsigned char c) { return isHexDigit(c); });
}

int CStrParser::GetThru(char ch) {
    SState& s = *m_state;
    const int p = s.find(s.cursor, ch);
    if (p < 0)
        return -1;
    const int from = s.cursor;
    // The cursor stays on ch when that is the last character of the text. With '\n', "a\nb" gives
    // 2 and cursor 2, while "a\n" gives 1 and cursor 1.
    s.cursor = p == s.length - 1 ? p : p + 1;
    return s.cursor - from;
}

int CStrParser::GetThruEOL() { return GetThru('\n'); }

// Copies the address at the cursor into dst and passes it. The type is 4 or 6, or -1 for text that
// is no address literal, such as a host name, which is still consumed.
int CStrParser::ConsumeIpAddr(char* dst, uint32_t size, int* type) {
    SState& s = *m_state;
    if (type != nullptr)
        *type = -1;
    if (dst == nullptr || size < 7 || s.cursor >= s.length)
        return -1;
    dst[0] = '\0';
    const int end = scan_ip_addr(dst, size);
    if (end < 0) {
        dst[0] = '\0';
        return -1;
    }
    s.cursor = end;
    if (type != nullptr)
        *type = addrType(dst);
    // This is the length of the text in dst, which can differ from the distance the cursor moved,
    // as brackets are passed but not stored.
    return static_cast<int>(strlen(dst));
}

// Values out of range are held at the nearest limit. Since -1 is also a valid number, only
// GetStatus() tells whether one was read.
int64_t CStrParser::ConsumeInt64() {
    bool negative = false;
    bool overflow = false;
    uint64_t mag = 0;
    if (!read_integer(&negative, &mag, &overflow))
        return -1;
    if (negative)
        return mag > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(mag);
    return mag > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(mag);
}

// The narrower readers keep the low bits of the 64-bit result and do not clamp: 4294967297 read as
// int32_t gives 1.
int32_t CStrParser::ConsumeInt32() { return static_cast<int32_t>(ConsumeInt64()); }

int16_t CStrParser::ConsumeInt16() { return static_cast<int16_t>(ConsumeInt64()); }

uint64_t CStrParser::ConsumeUint64() {
    bool negative = false;
    bool overflow = false;
    uint64_t mag = 0;
    if (!read_integer(&negative, &mag, &overflow))
        return 0;
    // A negative number wraps as in unsigned arithmetic, so "-1" gives UINT64_MAX. A saturated
    // magnitude is returned as it is, since negating it would give 1.
    return negative && !overflow ? 0 - mag : mag;
}

uint32_t CStrParser::ConsumeUint32() { return static_cast<uint32_t>(ConsumeUint64()); }

uint16_t CStrParser::ConsumeUint16() { return static_cast<uint16_t>(ConsumeUint64()); }

double CStrParser::ConsumeDouble() {
    SState& s = *m_state;
    s.status = -1;
    const int end = digital_end(s.cursor, s.length - 1);
    if (end < 0)
        return -1.0;
    std::istringstream in(std::string(s.text + s.cursor, static_cast<size_t>(end + 1 - s.cursor)));
    // The classic locale fixes '.' as the decimal point, whatever global locale the process has
    // set.
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    // Extraction also fails for a value beyond the range of double; the cursor then stays before
    // the number and the status stays -1.
    if (in.fail())
        return -1.0;
    s.cursor = end + 1;
    s.status = 0;
    return v;
}

float CStrParser::ConsumeFloat() {
    const double v = ConsumeDouble();
    if (m_state->status != 0)
        return -1.0f;
    // Converting a double outside the range of float is undefined, so such values become infinity
    // first.
    if (v > FLT_MAX)
        return std::numeric_limits<float>::infinity();
    if (v < -FLT_MAX)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// Reads hex digits without a prefix: "0x1F" gives 0 and stops at the 'x'. The status is -1 only at
// the end of the text; a character that is no hex digit gives 0 with status 0.
uint32_t CStrParser::ConsumeHexUint32() {
    SState& s = *m_state;
    s.status = -1;
    if (s.cursor >= s.length)
        return 0;
    uint32_t v = 0;
    // "1f" gives 1 * 16 + 15 = 31. Beyond eight digits the upper ones are shifted out, so
    // "123456789" gives 0x23456789.
    while (s.cursor < s.length && isHexDigit(static_cast<unsigned char>(s.text[s.cursor])))
        v = v * 16 + static_cast<uint32_t>(hexValue(static_cast<unsigned char>(s.text[s.cursor++])));
    s.status = 0;
    return v;
}

// The Replace calls for numbers need a number at the cursor and return the length of the new text,
// or -1 with nothing changed. The cursor stays at the start of the new number.
int CStrParser::ReplaceInt64(int64_t v) { return replace_number("%" PRId64, v); }

int CStrParser::ReplaceInt32(int32_t v) { return ReplaceInt64(v); }

int CStrParser::ReplaceInt16(int16_t v) { return ReplaceInt64(v); }

int CStrParser::ReplaceUint64(uint64_t v) { return replace_number("%" PRIu64, v); }

int CStrParser::ReplaceUint32(uint32_t v) { return ReplaceUint64(v); }

int CStrParser::ReplaceUint16(uint16_t v) { return ReplaceUint64(v); }

// Prints six decimals, so 0.5 becomes "0.500000", and the text may grow even if the value has not
// changed.
int CStrParser::ReplaceDouble(double v) { return replace_number("%lf", v); }

int CStrParser::ReplaceFloat(float v) { return replace_number("%f", static_cast<double>(v)); }

int CStrParser::ReplaceIpAddr(const char* addr) {
    if (addr == nullptr)
        return -1;
    const int end = scan_ip_addr(nullptr, 0);
    if (end < 0)
        return -1;
    // scan_ip_addr gives an exclusive end and replace_in_place wants an inclusive one. Brackets
    // around the old address are replaced with it.
    return replace_in_place(m_state->cursor, end - 1, addr);
}

// Overwrites up to n characters without changing the text length and moves the cursor behind them.
// A shorter str is filled up with blanks, so n = 5 with "ab" writes "ab" and three blanks; a
// longer one is cut.
int CStrParser::ReplaceLength(int n, const char* str) {
    SState& s = *m_state;
    if (n < 0)
        return -1;
    if (s.cursor >= s.length)
        return s.cursor;
    if (str == nullptr)
        str = " ";
    const int count = n < s.length - s.cursor ? n : s.length - s.cursor;
    // Bounded, so no more than count bytes of str are looked at.
    const size_t given = strnlen(str, static_cast<size_t>(count));
    memmove(s.text + s.cursor, str, given); // `str` may lie in the text itself
    memset(s.text + s.cursor + given, ' ', static_cast<size_t>(count) - given);
    s.cursor += count;
    return s.cursor;
}

// Index of the last character of the number at `start`: an optional '-',
// digits and at most one '.' after a digit, within [start, last]; a
// trailing '.' is not part of it. -1 when there is no digit.
int CStrParser::digital_end(int start, int last) const {
    const SState& s = *m_state;
    if (start < 0 || start > last || last >= s.length)
        return -1;
    int p = start;
    if (s.text[p] == '-')
        ++p;
    bool digit = false;
    bool dot = false;
    int taken = -1;
    // For "-12.5.7" the loop stops at the second '.', leaving "-12.5" and index 4. A '.' before
    // any digit stops it too, so ".5" is not a number.
    for (; p <= last; ++p) {
        const unsigned char c = static_cast<unsigned char>(s.text[p]);
        if (isDigit(c))
            digit = true;
        else if (c == '.' && digit && !dot)
            dot = true;
        else
            break;
        taken = p;
    }
    if (!digit)
        return -1;
    // "7." ends at the 7, leaving the '.' to the caller as punctuation.
    return s.text[taken] == '.' ? taken - 1 : taken;
}

// The sign and the magnitude (saturated) of the integer part of the number
// at the cursor, which the cursor then passes; false without a number. Sets
// the status.
bool CStrParser::read_integer(bool* negative, uint64_t* magnitude, bool* overflow) {
    SState& s = *m_state;
    s.status = -1;
    const int end = digital_end(s.cursor, s.length - 1);
    if (end < 0)
        return false;
    const char* p = s.text + s.cursor;
    *negative = *p == '-';
    *magnitude = readMagnitude(p + (*negative ? 1 : 0), s.text + end + 1, overflow);
    // The fraction is passed as well, though only the integer part is returned: "12.7" yields 12
    // and the cursor ends behind the 7.
    s.cursor = end + 1;
    s.status = 0;
    return true;
}

// Replaces the characters start through end with `with`; strlen(with), or
// -1 (nothing changed).
int CStrParser::replace_in_place(int start, int end, const char* with) {
    SState& s = *m_state;
    if (start < 0 || end < start || end >= s.length || with == nullptr)
        return -1;
    const size_t n = strlen(with);
    const int old = end - start + 1;
    if (n > static_cast<size_t>(kMaxLength - (s.length - old)))
        return -1;
    const int length = s.length - old + static_cast<int>(n);
    // Text that is not longer is written into the existing block, so pointers from GetString stay
    // valid in this case.
    if (n <= static_cast<size_t>(old)) {
        memmove(s.text + start, with, n); // `with` may lie in the text itself
        if (length < s.length) {
            memmove(s.text + start + n, s.text + end + 1, static_cast<size_t>(s.length - end - 1));
            // Clears what the tail left behind, which keeps the byte at index length zero.
            memset(s.text + length, 0, static_cast<size_t>(s.length - length));
            s.length = length;
        }
        return static_cast<int>(n);
    }
    // Room for the line break added below.
    char* block = allocBlock(length + 2);
    if (block == nullptr)
        return -1;
    memcpy(block, s.text, static_cast<size_t>(start));
    memcpy(block + start, with, n);
    memcpy(block + start + n, s.text + end + 1, static_cast<size_t>(s.length - end - 1));
    int grown = length;
    // A growing replacement also ends the text with a line break if it has none. Replacing "5" by
    // "10" in "a=5" gives "a=10\r\n", so the length goes from 3 to 6, not 4.
    if (block[grown - 1] != '\n') {
        block[grown++] = '\r';
        block[grown++] = '\n';
    }
    s.adopt(block, grown);
    return static_cast<int>(n);
}

// Replaces the number span at the cursor with the value printed by `format`.
int CStrParser::replace_number(const char* format, ...) {
    // The old number is found first, so without one nothing is formatted. The variadic argument
    // must have exactly the type that format names, which is why the narrow Replace calls widen
    // their value beforehand.
    const int end = digital_end(m_state->cursor, m_state->length - 1);
    if (end < 0)
        return -1;
    char printed[kNumberText];
    va_list args;
    va_start(args, format);
    vsnprintf(printed, sizeof printed, format, args);
    va_end(args);
    return replace_in_place(m_state->cursor, end, printed);
}

int CStrParser::locate(const char* str, int last, bool fold) {
    SState& s = *m_state;
    if (str == nullptr)
        return -1;
    const size_t n = strlen(str);
    // last is inclusive. With the cursor at the end of the text this is 0, and the search is
    // refused below.
    const int hay_len = last - s.cursor + 1;
    if (n == 0 || hay_len < 1 || n > static_cast<size_t>(hay_len))
        return -1;
    uint8_t* hay = reinterpret_cast<uint8_t*>(s.text + s.cursor);
    // The cast only satisfies the signature; neither search function writes to the needle.
    uint8_t* needle = reinterpret_cast<uint8_t*>(const_cast<char*>(str));
    const uint8_t* hit = fold ? MemMemCase(hay, hay_len, needle, static_cast<int>(n))
                              : MemMem(hay, hay_len, needle, static_cast<int>(n));
    if (hit == nullptr)
        return -1;
    s.cursor += static_cast<int>(hit - hay);
    return s.cursor;
}

// The end (exclusive) of the address at the cursor, its text stored into
// dst when given; -1 when there is none.
int CStrParser::scan_ip_addr(char* dst, uint32_t size) const {
    const SState& s = *m_state;
    const int c = s.cursor;
    if (c >= s.length)
        return -1;
    int parts[4];
    int p = c;
    bool quad = true;
    // Tries four numbers with dots between them. Parts are not limited to 255 here; a missing part
    // or dot, or a part too big for an int, sends the text on to the other forms below.
    for (int i = 0; i < 4 && quad; ++i) {
        quad = readQuadPart(s.text, s.length, &p, &parts[i]);
        if (quad && i < 3)
            quad = p < s.length && s.text[p++] == '.';
    }
    if (quad) {
        if (dst != nullptr)
            printQuad(parts, dst, size);
        int end = c;
        while (end < s.length && (isDigit(static_cast<unsigned char>(s.text[end])) || s.text[end] == '.'))
            ++end;
        return end;
    }
    auto addrRun = [&s](int from) {
        int q = from;
        while (q < s.length && isAddrChar(static_cast<unsigned char>(s.text[q])))
            ++q;
        return q;
    };
    if (s.text[c] == '[') {
        // "[::1]:80" stores "::1" and ends behind the ']', leaving ":80" for the caller. Empty
        // brackets, or any other character inside them, give -1.
        const int close = addrRun(c + 1);
        if (close >= s.length || s.text[close] != ']' || close == c + 1)
            return -1;
        copy_out(c + 1, close - c - 1, dst, size);
        return close + 1;
    }
    int end = addrRun(c);
    // Without a colon the run is no IPv6 address, so the text is taken as a host name up to a
    // blank or ':'. In "localhost:80" that is "localhost".
    if (memchr(s.text + c, ':', static_cast<size_t>(end - c)) == nullptr) {
        end = c;
        while (end < s.length && isWordChar(static_cast<unsigned char>(s.text[end])) && s.text[end] != ':')
            ++end;
    }
    if (end == c)
        return -1;
    copy_out(c, end - c, dst, size);
    return end;
}

// Copies n characters from `from` into dst (at most size - 1, terminated);
// returns n.
int CStrParser::copy_out(int from, int n, char* dst, uint32_t size) const {
    if (dst != nullptr && size > 0) {
        // One byte is kept for the terminator: n = 10 with size = 4 copies three characters and
        // still returns 10.
        const size_t m = static_cast<uint32_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 1;
        memcpy(dst, m_state->text + from, m);
        dst[m] = '\0';
    }
    return n;
}

} // namespace Quorix
} // namespace Darazad
