#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

/// Reads and edits line-oriented protocol text (request lines, header
/// lines, session descriptions).
///
/// The parser holds its own copy of the text and a cursor, and offers small
/// exact steps over it. It is built for text from the network: every
/// operation stays within the text, whatever it holds (NUL bytes included),
/// and no count can overflow.
///
/// Terms. A line ends with a line feed; a carriage return before it belongs
/// to the line break. The line head of an offset is the index after the
/// nearest line feed before it (0 when there is none); the line tail is the
/// index of the next line feed at or after the cursor, or length - 1. The
/// cursor lies in [0, length]; length means past the last character.
///
/// Failures are results (-1, 0 or -1.0, as stated per operation) and leave
/// the cursor where it was. GetStatus() reports the outcome of the last
/// number parse (0 success, -1 failure) and of Attach() (-1 when the copy
/// could not be allocated), so that a true 0 or -1 can be told from a
/// failure. Nothing is logged. Not thread-safe: one thread at a time.
///
/// Where a copy goes into @p dst of @p size bytes, at most size - 1
/// characters are stored, always NUL-terminated; nothing is stored when dst
/// is null or size is 0. Counts returned are those of the text, not of the
/// copy.
class QUORIX_EXPORT CStrParser {
public:
    /// An empty text.
    CStrParser();
    /// As Attach(@p text).
    /// @param text NUL-terminated text, copied.
    explicit CStrParser(const char* text);
    /// As Attach(@p text, @p len).
    /// @param text bytes, copied. @param len how many.
    CStrParser(const char* text, uint32_t len);
    ~CStrParser();
    CStrParser(const CStrParser&) = delete;
    CStrParser& operator=(const CStrParser&) = delete;

    /// @name Text and state
    /// @{

    /// Replaces the text with a copy; cursor and status 0.
    /// @param text NUL-terminated text.
    /// @return 0, or -1 for a null text (nothing changes) or when the copy
    ///         cannot be made (status -1, the old text stays).
    int Attach(const char* text);
    /// Replaces the text with a copy of @p len bytes; cursor and status 0.
    /// @param text bytes. @param len how many.
    /// @return 0, or -1 as Attach(const char*).
    int Attach(const char* text, uint32_t len);
    /// Adds a copy of @p text at the end.
    /// @param text NUL-terminated text.
    /// @return the new length, or -1 for null or when the text cannot grow
    ///         (then it is unchanged).
    int Append(const char* text);
    /// @return the text, always NUL-terminated at GetStringLen().
    const char* GetString() const;
    /// @return the length of the text.
    int GetStringLen() const;
    /// @return 0 when the last number parse (or Attach()) succeeded, -1 when it failed.
    int GetStatus() const;
    /// @return the cursor.
    int GetCurOffset() const;
    /// Cursor and status back to 0.
    void ResetAll();
    /// @}

    /// @name Cursor and lines
    /// @{

    /// Moves the cursor.
    /// @param off the new cursor, clamped to [0, length - 1] (0 for an empty text).
    /// @return the new cursor.
    int LocateOffset(int off);
    /// @return the character at the cursor, 0 past the last character.
    char GetCurChar() const;
    /// @return the character before the cursor, 0 at offset 0.
    char CheckPrevChar() const;
    /// Moves the cursor to its line head, but never past the last character.
    void ResetToLineHead();
    /// @return the number of line feeds in the whole text.
    int GetLineNum() const;
    /// @return the length of the cursor's line without its line break.
    uint32_t GetCurLinelength() const;
    /// Counts the lines from the cursor's line on (the cursor's line counts
    /// only when the cursor is at its head) that start with @p head.
    /// @param head the prefix (its strlen characters).
    /// @return the count, or -1 for a null head.
    int GetLineNumWithHead(const char* head) const;
    /// Finds the first line as GetLineNumWithHead() counts them: the cursor
    /// moves just past its line feed (to length - 1 when nothing follows
    /// it) and the line without its break is copied into @p dst.
    /// @param head the prefix. @param[out] dst the line, or null.
    /// @param size size of @p dst.
    /// @return the line's length (0 without @p dst), or -1 when no line
    ///         matches or head is null.
    int GetLineWithHead(const char* head, char* dst, uint32_t size);
    /// @}

    /// @name Matching
    /// The cursor moves only for Expect(), ExpectEOL() and the Locate forms.
    /// @{

    /// Compares the strlen(@p s) characters at the cursor with @p s.
    /// @param s the text to compare with.
    /// @return 0 when equal, else -1 or 1 as the bytes compare; -1 when
    ///         fewer characters remain or @p s is null.
    int Compare(const char* s) const;
    /// As Compare(), ASCII case folded.
    /// @param s the text to compare with.
    /// @return 0 when equal, -1 or 1 otherwise.
    int CompareCase(const char* s) const;
    /// Steps over @p ch at the cursor.
    /// @param ch the character expected.
    /// @return the new cursor, or -1.
    int Expect(char ch);
    /// Steps over an optional carriage return and a required line feed.
    /// @return the new cursor, or -1.
    int ExpectEOL();
    /// Moves the cursor onto the first occurrence of @p s from the cursor on.
    /// @param s the text to find.
    /// @return the new cursor, or -1 (also for a null or empty @p s).
    int LocateString(const char* s);
    /// As LocateString(), ASCII case folded.
    /// @param s the text to find. @return the new cursor, or -1.
    int LocateStringCase(const char* s);
    /// As LocateString(), for an occurrence within the cursor's line (line
    /// tail included).
    /// @param s the text to find. @return the new cursor, or -1.
    int LocateStringInLine(const char* s);
    /// As LocateStringInLine(), ASCII case folded.
    /// @param s the text to find. @return the new cursor, or -1.
    int LocateStringInLineCase(const char* s);
    /// The first occurrence of @p needle in @p hay.
    /// @param hay bytes to search. @param hay_len their count.
    /// @param needle bytes to find. @param needle_len their count.
    /// @return a pointer into @p hay, or null when absent, for null pointers
    ///         or a length below 1.
    static uint8_t* MemMem(uint8_t* hay, int hay_len, uint8_t* needle, int needle_len);
    /// As MemMem(), ASCII case folded.
    /// @param hay bytes to search. @param hay_len their count.
    /// @param needle bytes to find. @param needle_len their count.
    /// @return a pointer into @p hay, or null.
    static uint8_t* MemMemCase(uint8_t* hay, int hay_len, uint8_t* needle, int needle_len);
    /// @}

    /// @name Consuming
    /// The cursor moves; the result is the number of characters passed, -1
    /// when the stop is not found (the cursor stays).
    /// @{

    /// Passes white space (space, `\t`, `\n`, `\v`, `\f`, `\r`).
    /// @return characters passed; never -1.
    int ConsumeWhitespace();
    /// Passes white space but not a carriage return or line feed.
    /// @return characters passed; never -1.
    int ConsumeWhitespaceInLine();
    /// Passes the characters 33 to 126.
    /// @param[out] dst copy of the word, or null. @param size size of @p dst.
    /// @return characters passed (0 allowed).
    int ConsumeWord(char* dst = nullptr, uint32_t size = 0);
    /// Passes @p n characters or up to the end.
    /// @param n characters wanted. @param[out] dst copy, or null.
    /// @param size size of @p dst.
    /// @return characters passed.
    int ConsumeLength(uint32_t n, char* dst = nullptr, uint32_t size = 0);
    /// Passes up to and over the first character of @p delims (or to the end).
    /// @param delims the delimiters. @param[out] dst the sentence without its
    ///        delimiter, when not empty; or null. @param size size of @p dst.
    /// @return the sentence's length; -1 only when the cursor is past the end
    ///         or @p delims is null.
    int ConsumeSentence(const char* delims, char* dst = nullptr, uint32_t size = 0);
    /// Moves onto the first @p ch.
    /// @param ch the stop. @return characters passed, or -1.
    int ConsumeUntil(char ch);
    /// Moves onto the first character c with table[(unsigned char)c] non-zero.
    /// @param table 256 entries. @return characters passed, or -1 (also for null).
    int ConsumeUntil(const uint8_t* table);
    /// Moves onto the first @p ch of the line; a line feed met first fails.
    /// @param ch the stop. @return characters passed, or -1.
    int ConsumeUntilinLine(char ch);
    /// Moves onto the first marked character or the line feed, whichever is first.
    /// @param table 256 entries. @return characters passed, or -1.
    int ConsumeUntilinLine(const uint8_t* table);
    /// Moves just past the next line feed; onto it when it is the last character.
    /// @return characters passed, or -1.
    int ConsumeUntilNextLine();
    /// Moves onto the first decimal digit.
    /// @return characters passed, or -1.
    int ConsumeUntilDigit();
    /// Moves onto the first hexadecimal digit.
    /// @return characters passed, or -1.
    int ConsumeUntilHexDigit();
    /// Moves just past the first @p ch; onto it when it is the last character.
    /// @param ch the stop. @return characters passed, or -1.
    int GetThru(char ch);
    /// Moves just past the first line feed; onto it when it is the last character.
    /// @return characters passed, or -1.
    int GetThruEOL();
    /// Takes the address at the cursor: a dotted IPv4 address (printed again
    /// as four decimal numbers), a bracketed IPv6 address (copied without
    /// the brackets), an unbracketed run of hexadecimal digits, ':', '.' and
    /// '%' holding a ':', or else the characters 33 to 126 up to the first
    /// ':' (a host name). Decided on the text, never by a name lookup.
    /// @param[out] dst the address (@p size at least 7). @param size size of @p dst.
    /// @param[out] type 4 for IPv4, 6 for IPv6, else -1; or null.
    /// @return strlen(@p dst), or -1 when nothing was found.
    int ConsumeIpAddr(char* dst, uint32_t size, int* type = nullptr);
    /// @}

    /// @name Numbers
    /// A number is a '-', digits and at most one '.' after a digit, at the
    /// cursor; the cursor moves past it on success and GetStatus() tells
    /// success (0) from failure (-1). Out-of-range values saturate, as
    /// strtoll and strtoull do.
    /// @{

    /// @return the value, or -1 on failure.
    int64_t ConsumeInt64();
    /// @return ConsumeInt64() truncated.
    int32_t ConsumeInt32();
    /// @return ConsumeInt64() truncated.
    int16_t ConsumeInt16();
    /// @return the value, or 0 on failure; "-n" gives 2^64 - n.
    uint64_t ConsumeUint64();
    /// @return ConsumeUint64() truncated.
    uint32_t ConsumeUint32();
    /// @return ConsumeUint64() truncated.
    uint16_t ConsumeUint16();
    /// @return the value, or -1.0 on failure or out of range.
    double ConsumeDouble();
    /// @return ConsumeDouble() narrowed (beyond float: infinity).
    float ConsumeFloat();
    /// Hexadecimal digits accumulated modulo 2^32.
    /// @return the value; no digit gives 0 with status 0; fails (0) only past the end.
    uint32_t ConsumeHexUint32();
    /// @}

    /// @name Replacing
    /// The cursor stays. The number forms replace the number span at the
    /// cursor by @p v printed in decimal ("%f" for the floating forms) and
    /// return the length of the new text, or -1 without a number span. When
    /// the text grows and does not end with a line feed, a carriage return
    /// and a line feed are appended.
    /// @{

    /// @param v the new value. @return the new length, or -1.
    int ReplaceInt64(int64_t v);
    /// @param v the new value. @return the new length, or -1.
    int ReplaceInt32(int32_t v);
    /// @param v the new value. @return the new length, or -1.
    int ReplaceInt16(int16_t v);
    /// @param v the new value. @return the new length, or -1.
    int ReplaceUint64(uint64_t v);
    /// @param v the new value. @return the new length, or -1.
    int ReplaceUint32(uint32_t v);
    /// @param v the new value. @return the new length, or -1.
    int ReplaceUint16(uint16_t v);
    /// @param v the new value. @return the new length, or -1.
    int ReplaceDouble(double v);
    /// @param v the new value. @return the new length, or -1.
    int ReplaceFloat(float v);
    /// Replaces the characters ConsumeIpAddr() would pass (brackets and all).
    /// @param addr the new address.
    /// @return strlen(@p addr), or -1 for a null @p addr or no address.
    int ReplaceIpAddr(const char* addr);
    /// Overwrites @p n characters at the cursor (fewer at the end) with
    /// @p s padded with spaces, and moves the cursor past them.
    /// @param n characters to overwrite. @param s the new text (null counts as " ").
    /// @return the new cursor (unchanged at the end), -1 for a negative @p n.
    int ReplaceLength(int n, const char* s);
    /// @}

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
