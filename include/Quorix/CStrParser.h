#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

// Reads and edits line-oriented protocol text (request lines, header lines,
// session descriptions). The parser holds its own copy of the text and a
// cursor, and offers small exact steps over it. It is built for text from
// the network: every operation stays within the text, whatever it holds
// (NUL bytes included), and no count can overflow.
//
// Terms. A line ends with a line feed; a carriage return before it belongs
// to the line break. The line head of an offset is the index after the
// nearest line feed before it (0 when there is none); the line tail is the
// index of the next line feed at or after the cursor, or length - 1.
// The cursor lies in [0, length]; length means past the last character.
//
// Failures are results (-1, 0 or -1.0, as stated per operation) and leave
// the cursor where it was. GetStatus reports the outcome of the last
// number parse (0 success, -1 failure) and of Attach (-1 when the copy
// could not be allocated), so that a true 0 or -1 can be told from a
// failure. Nothing is logged. Not thread-safe: one thread at a time.
//
// Where a copy goes into `dst` of `size` bytes, at most size - 1 characters
// are stored, always NUL-terminated; nothing is stored when dst is null or
// size is 0. Counts returned are those of the text, not of the copy.
class QUORIX_EXPORT CStrParser {
public:
    CStrParser();
    explicit CStrParser(const char* text);
    CStrParser(const char* text, uint32_t len);
    ~CStrParser();
    CStrParser(const CStrParser&) = delete;
    CStrParser& operator=(const CStrParser&) = delete;

    // Text and state.
    // Replaces the text with a copy of strlen(text) / len bytes; cursor and
    // status 0. -1 for a null text (nothing changes) or when the copy cannot
    // be made (status -1, the old text stays).
    int Attach(const char* text);
    int Attach(const char* text, uint32_t len);
    // Adds a copy of `text` at the end; the new length, or -1 for null or
    // when the text cannot grow (then it is unchanged).
    int Append(const char* text);
    // The text, always NUL-terminated at GetStringLen().
    const char* GetString() const;
    int GetStringLen() const;
    int GetStatus() const;
    int GetCurOffset() const;
    // Cursor and status 0.
    void ResetAll();

    // Cursor and lines.
    // Cursor = off, clamped to [0, length - 1] (0 for an empty text).
    int LocateOffset(int off);
    // Character at the cursor, 0 past the last character.
    char GetCurChar() const;
    // Character before the cursor, 0 at offset 0.
    char CheckPrevChar() const;
    // Cursor = line head of the cursor, but never past the last character.
    void ResetToLineHead();
    // Line feeds in the whole text.
    int GetLineNum() const;
    // Length of the cursor's line without its line break.
    uint32_t GetCurLinelength() const;
    // Lines from the cursor's line on (the cursor's line counts only when
    // the cursor is at its head) whose first strlen(head) characters are
    // `head`. -1 for a null head.
    int GetLineNumWithHead(const char* head) const;
    // Finds the first such line: the cursor moves just past its line feed
    // (to length - 1 when nothing follows it), the line without its break
    // is copied into dst and its length returned; 0 without dst. -1 when no
    // line matches or head is null.
    int GetLineWithHead(const char* head, char* dst, uint32_t size);

    // Matching; the cursor moves only for Expect, ExpectEOL and Locate*.
    // 0 when the strlen(s) characters at the cursor equal s (ASCII case
    // folded for CompareCase), else -1 or 1 as the bytes compare; -1 when
    // fewer characters remain or s is null.
    int Compare(const char* s) const;
    int CompareCase(const char* s) const;
    // Steps over ch at the cursor: the new cursor, or -1.
    int Expect(char ch);
    // Steps over an optional carriage return and a required line feed.
    int ExpectEOL();
    // Moves the cursor onto the first occurrence of s from the cursor on
    // (InLine: lying within the cursor's line, line tail included); the new
    // cursor, or -1 (also for a null or empty s).
    int LocateString(const char* s);
    int LocateStringCase(const char* s);
    int LocateStringInLine(const char* s);
    int LocateStringInLineCase(const char* s);
    // First occurrence of needle in hay (ASCII case folded for MemMemCase);
    // null when absent, for null pointers or a length below 1.
    static uint8_t* MemMem(uint8_t* hay, int hay_len, uint8_t* needle, int needle_len);
    static uint8_t* MemMemCase(uint8_t* hay, int hay_len, uint8_t* needle, int needle_len);

    // Consuming: the cursor moves, the result is the number of characters
    // passed; -1 when the stop is not found (cursor unchanged).
    // Over white space (space, \t, \n, \v, \f, \r); never -1.
    int ConsumeWhitespace();
    // Over white space but not a carriage return or line feed; never -1.
    int ConsumeWhitespaceInLine();
    // Over the characters 33 to 126, copied into dst; 0 allowed.
    int ConsumeWord(char* dst = nullptr, uint32_t size = 0);
    // Over n characters or up to the end, copied into dst.
    int ConsumeLength(uint32_t n, char* dst = nullptr, uint32_t size = 0);
    // Up to and over the first character of `delims` (or to the end); the
    // sentence without its delimiter is copied into dst when not empty, and
    // its length returned. -1 only when the cursor is past the end or
    // delims is null.
    int ConsumeSentence(const char* delims, char* dst = nullptr, uint32_t size = 0);
    // Onto the first ch.
    int ConsumeUntil(char ch);
    // Onto the first character c with table[(unsigned char)c] non-zero
    // (256 entries); -1 for a null table.
    int ConsumeUntil(const uint8_t* table);
    // Onto the first ch of the line: a line feed met first fails.
    int ConsumeUntilinLine(char ch);
    // Onto the first marked character or the line feed, whichever is first.
    int ConsumeUntilinLine(const uint8_t* table);
    // Just past the next line feed; onto it when it is the last character.
    int ConsumeUntilNextLine();
    // Onto the first decimal / hexadecimal digit.
    int ConsumeUntilDigit();
    int ConsumeUntilHexDigit();
    // Just past the first ch / line feed; onto it when it is the last
    // character.
    int GetThru(char ch);
    int GetThruEOL();
    // Takes the address at the cursor: a dotted IPv4 address (printed again
    // as four decimal numbers), a bracketed IPv6 address (copied without
    // the brackets), an unbracketed run of hexadecimal digits, ':', '.' and
    // '%' holding a ':', or else the characters 33 to 126 up to the first
    // ':' (a host name). dst (size at least 7) receives it; the result is
    // strlen(dst), -1 when nothing was found. `type`, when given, receives
    // 4 for an IPv4 address, 6 for an IPv6 address, else -1; it is decided
    // on the literal, never by a name lookup.
    int ConsumeIpAddr(char* dst, uint32_t size, int* type = nullptr);

    // Numbers: a '-', digits and at most one '.' after a digit, at the
    // cursor; the cursor moves past it on success. Out-of-range values
    // saturate, as strtoll / strtoull do.
    int64_t ConsumeInt64();  // -1 on failure
    int32_t ConsumeInt32();  // ConsumeInt64 truncated
    int16_t ConsumeInt16();
    uint64_t ConsumeUint64(); // 0 on failure; "-n" gives 2^64 - n
    uint32_t ConsumeUint32();
    uint16_t ConsumeUint16();
    double ConsumeDouble(); // -1.0 on failure or out of range
    float ConsumeFloat();   // ConsumeDouble narrowed (beyond float: infinity)
    // Hexadecimal digits accumulated modulo 2^32; no digit gives 0 with
    // status 0; fails (0) only past the end.
    uint32_t ConsumeHexUint32();

    // Replacements; the cursor stays. The number span at the cursor is
    // replaced by the value printed in decimal ("%f" for the floating
    // forms); the length of the new text, or -1 without a number span.
    // When the text grows and does not end with a line feed, a carriage
    // return and a line feed are appended.
    int ReplaceInt64(int64_t v);
    int ReplaceInt32(int32_t v);
    int ReplaceInt16(int16_t v);
    int ReplaceUint64(uint64_t v);
    int ReplaceUint32(uint32_t v);
    int ReplaceUint16(uint16_t v);
    int ReplaceDouble(double v);
    int ReplaceFloat(float v);
    // Replaces the characters ConsumeIpAddr would pass (brackets and all)
    // with addr; strlen(addr), or -1 for a null addr or no address.
    int ReplaceIpAddr(const char* addr);
    // Overwrites n characters at the cursor (fewer at the end) with s,
    // padded with spaces (a null s counts as " "), and moves the cursor past
    // them; the new cursor (unchanged at the end), -1 for a negative n.
    int ReplaceLength(int n, const char* s);

private:
    struct SState;

    int digital_end(int start, int last) const;
    bool read_integer(bool* negative, uint64_t* magnitude, bool* overflow);
    int replace_in_place(int start, int end, const char* with);
    int replace_number(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int locate(const char* s, int last, bool fold);
    int scan_ip_addr(char* dst, uint32_t size) const;
    int copy_out(int from, int n, char* dst, uint32_t size) const;

    SState* m_state;
};

} // namespace Quorix
} // namespace Darazad
