/*
 * Checks CStrParser mainly through one table in which each case gives a text, a start cursor, a
 * step and the expected result, cursor, copied text and status. Small builder functions wrap
 * parser calls of different signatures into one callable type, so a single loop can run them all.
 * Every case gets a fresh parser, and the only thing the cases share is a character table filled
 * before the loop. The remaining tests keep one parser through several calls, to follow a
 * replacement read back, text appended or attached, and refused arguments.
 */
#include <Quorix/CStrParser.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

using Darazad::Quorix::CStrParser;

namespace {

// Offsets used below: the space after the protocol is at 8, "200" at 9 to 11, CR at 15, LF at 16,
// "CSeq" at 17 and its colon at 21.
const std::string kReply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n";
// The lines start at 0, 4 and 8. The last one has no line feed, so it also covers a line that ends
// with the text.
const std::string kSdp = "v=0\na=x\na=y";
// Has to differ from every status a case may expect; the table uses 0 and -1.
constexpr int kAny = 99; // status not checked

using Op = std::function<int64_t(CStrParser&, std::string& out)>;

// The expected cursor depends on the step at the end of a text. ConsumeLength and ConsumeSentence
// may leave it at the length, one past the last character: 3 for "abc". LocateOffset, GetThru,
// ConsumeUntilNextLine and GetLineWithHead stop on the last character itself, so LocateOffset(100)
// in "abc" gives 2.
struct Case {
    const char* what;
    std::string text;
    int start; // cursor before the step, reached by ConsumeLength (so it may be the length)
    Op op;
    int64_t result;
    int cursor;
    const char* out; // what the step copied out, or the text after a replacement; null: not checked
    int status;
};

// Runs a step that copies into a buffer (preset to "unset") of `size` bytes
// and reports what the buffer holds afterwards.
Op copying(std::function<int(CStrParser&, char*, uint32_t)> step, uint32_t size = 64) {
    return [step, size](CStrParser& p, std::string& out) {
        // The preset tells an untouched buffer from an emptied one: an empty sentence leaves
        // "unset", while a word past the end writes "". The array has 64 bytes, so no case may
        // pass a larger size.
        char buf[64] = "unset";
        const int n = step(p, buf, size);
        out = buf;
        return n;
    };
}

// The result is the length of the word in the text, not of the copy. With size 4, "RTSP/1.0" is
// copied as "RTS" and its terminator, yet the result and the cursor are both 8.
Op word(uint32_t size) {
    return copying([](CStrParser& p, char* b, uint32_t n) { return p.ConsumeWord(b, n); }, size);
}

Op ipAddr(uint32_t size = 64) {
    return [size](CStrParser& p, std::string& out) {
        char buf[64] = "unset";
        // Preset to 0, a value no case expects, so a type the parser failed to set would show.
        int type = 0;
        const int n = p.ConsumeIpAddr(buf, size, &type);
        out = std::string(buf) + "|" + std::to_string(type);
        return n;
    };
}

// Runs a replacement and reports the whole text after it, with its length
// and the byte at that length.
Op replace(std::function<int(CStrParser&)> step) {
    return [step](CStrParser& p, std::string& out) {
        const int r = step(p);
        out = std::string(p.GetString(), static_cast<size_t>(p.GetStringLen()));
        // A wrong end byte is made part of the reported text, so the ordinary comparison fails
        // without a field of its own. Cases with a null expected text skip this check too.
        if (p.GetString()[p.GetStringLen()] != '\0')
            out += "<not terminated>";
        return r;
    };
}

// The lambda keeps only the pointer, so the head must live until the step runs; the table passes
// string literals.
Op lineWithHead(const char* head) {
    return copying([head](CStrParser& p, char* b, uint32_t n) { return p.GetLineWithHead(head, b, n); });
}

// Each character of delims ends a sentence by itself. The cursor moves past the one found: "ab;cd"
// gives 2 characters and leaves the cursor at 3.
Op sentence(const char* delims) {
    return copying([delims](CStrParser& p, char* b, uint32_t n) { return p.ConsumeSentence(delims, b, n); });
}

// Leaves the output string alone, so these cases give null as their expected text. Results of all
// widths become int64_t, which lets one field hold both INT64_MIN and a count.
Op plain(std::function<int64_t(CStrParser&)> step) {
    return [step](CStrParser& p, std::string&) { return step(p); };
}

// Indexed by character value; a nonzero entry marks a character to stop at. The table form of the
// in-line search also stops at the line feed: in "a b\nc:d" it gives 3, whereas the form that
// takes a character gives -1 and leaves the cursor at 0.
uint8_t g_colon[256] = {};

} // namespace

TEST(CStrParser, StepsFollowTheCursorRules) {
    // The cast keeps the index within 0 to 255 where char is signed. The entry must be set before
    // the loop, which is when the steps read the table.
    g_colon[static_cast<unsigned char>(':')] = 1;
    // The explicit length of 5 keeps the bytes behind the NUL; built from the literal alone, the
    // string would end after "a".
    const std::string nul("a\0b:c", 5);
    // A failed signed number gives -1, as the text "-1" does, so only the status (-1 or 0)
    // separates them. Number and address replacements give the new length and leave the cursor at
    // its start. If the text grows and its last line has no break, CR LF is added: "v=7" becomes
    // "v=999\r\n", while the shrinking "v=123" becomes plain "v=5". ReplaceLength differs: it
    // overwrites in place, pads with spaces and moves on, so 3 characters from offset 1 of
    // "abcdef" give "aX  ef" with the cursor at 4.
    const Case cases[] = {
        // A reply head read step by step.
        {"word", kReply, 0, word(64), 8, 8, "RTSP/1.0", 0},
        {"word cut to the buffer", kReply, 0, word(4), 8, 8, "RTS", 0},
        {"word past the end", "ab", 2, word(64), 0, 2, "", 0},
        {"white space", kReply, 8, plain([](CStrParser& p) { return p.ConsumeWhitespace(); }), 1, 9, nullptr, 0},
        {"white space in line stops at CR", " \t\r\n x", 0,
         plain([](CStrParser& p) { return p.ConsumeWhitespaceInLine(); }), 2, 2, nullptr, 0},
        {"int32", kReply, 9, plain([](CStrParser& p) { return p.ConsumeInt32(); }), 200, 12, nullptr, 0},
        {"locate", kReply, 12, plain([](CStrParser& p) { return p.LocateString("CSeq"); }), 17, 17, nullptr, 0},
        {"locate, case folded", kReply, 0, plain([](CStrParser& p) { return p.LocateStringCase("cseq:"); }), 17,
         17, nullptr, 0},
        {"locate absent", kReply, 18, plain([](CStrParser& p) { return p.LocateString("CSeq"); }), -1, 18, nullptr,
         0},
        {"locate in line stops at the line tail", "ab\ncd", 0,
         plain([](CStrParser& p) { return p.LocateStringInLine("cd"); }), -1, 0, nullptr, 0},
        {"locate in line up to the tail", "ab\ncd", 0,
         plain([](CStrParser& p) { return p.LocateStringInLineCase("B\n"); }), 1, 1, nullptr, 0},
        {"until", kReply, 17, plain([](CStrParser& p) { return p.ConsumeUntil(':'); }), 4, 21, nullptr, 0},
        {"expect", kReply, 21, plain([](CStrParser& p) { return p.Expect(':'); }), 22, 22, nullptr, 0},
        {"expect other", kReply, 21, plain([](CStrParser& p) { return p.Expect(' '); }), -1, 21, nullptr, 0},
        {"expect CR LF", kReply, 15, plain([](CStrParser& p) { return p.ExpectEOL(); }), 17, 17, nullptr, 0},
        {"expect bare LF", "a\nb", 1, plain([](CStrParser& p) { return p.ExpectEOL(); }), 2, 2, nullptr, 0},
        {"expect CR alone", "a\rb", 1, plain([](CStrParser& p) { return p.ExpectEOL(); }), -1, 1, nullptr, 0},
        {"compare, case folded", kReply, 0, plain([](CStrParser& p) { return p.CompareCase("rtsp/"); }), 0, 0,
         nullptr, 0},
        {"compare longer than the rest", "ab", 1, plain([](CStrParser& p) { return p.Compare("bc"); }), -1, 1,
         nullptr, 0},
        {"until sees past NUL bytes", nul, 0, plain([](CStrParser& p) { return p.ConsumeUntil(':'); }), 3, 3,
         nullptr, 0},

        // Numbers.
        {"negative", "-42;", 0, plain([](CStrParser& p) { return p.ConsumeInt64(); }), -42, 3, nullptr, 0},
        {"no digits", "abc", 0, plain([](CStrParser& p) { return p.ConsumeInt64(); }), -1, 0, nullptr, -1},
        {"minus alone", "-;", 0, plain([](CStrParser& p) { return p.ConsumeInt64(); }), -1, 0, nullptr, -1},
        {"trailing dot at the end", "7.", 0, plain([](CStrParser& p) { return p.ConsumeInt64(); }), 7, 1, nullptr,
         0},
        {"true -1", "-1", 0, plain([](CStrParser& p) { return p.ConsumeInt64(); }), -1, 2, nullptr, 0},
        {"int64 saturates", "99999999999999999999", 0, plain([](CStrParser& p) { return p.ConsumeInt64(); }),
         INT64_MAX, 20, nullptr, 0},
        {"int64 minimum", "-9223372036854775808", 0, plain([](CStrParser& p) { return p.ConsumeInt64(); }),
         INT64_MIN, 20, nullptr, 0},
        {"int16 truncates", "65537", 0, plain([](CStrParser& p) { return p.ConsumeInt16(); }), 1, 5, nullptr, 0},
        {"unsigned over a fraction", "1.5x", 0, plain([](CStrParser& p) { return p.ConsumeUint64(); }), 1, 3,
         nullptr, 0},
        {"unsigned failure", "x", 0, plain([](CStrParser& p) { return p.ConsumeUint32(); }), 0, 0, nullptr, -1},
        {"second dot ends the number", "1.2.3", 0, plain([](CStrParser& p) { return p.ConsumeUint64(); }), 1, 3,
         nullptr, 0},
        {"double", "-0.25;", 0, plain([](CStrParser& p) { return static_cast<int64_t>(p.ConsumeDouble() * 100); }),
         -25, 5, nullptr, 0},
        {"float", "1.5x", 0, plain([](CStrParser& p) { return static_cast<int64_t>(p.ConsumeFloat() * 10); }), 15, 3,
         nullptr, 0},
        {"float beyond its range", "1" + std::string(60, '0'), 0,
         plain([](CStrParser& p) { return std::isinf(p.ConsumeFloat()) ? 1 : 0; }), 1, 61, nullptr, 0},
        {"hex", "1aF;", 0, plain([](CStrParser& p) { return p.ConsumeHexUint32(); }), 0x1af, 3, nullptr, 0},
        {"hex without digits", "xyz", 0, plain([](CStrParser& p) { return p.ConsumeHexUint32(); }), 0, 0, nullptr,
         0},
        {"hex past the end", "ab", 2, plain([](CStrParser& p) { return p.ConsumeHexUint32(); }), 0, 2, nullptr, -1},

        // Replacements.
        {"grows in a line", "v=7\r\n", 2, replace([](CStrParser& p) { return p.ReplaceInt32(999); }), 3, 2,
         "v=999\r\n", kAny},
        {"grows at the end: a line break is added", "v=7", 2,
         replace([](CStrParser& p) { return p.ReplaceInt32(999); }), 3, 2, "v=999\r\n", kAny},
        {"shrinks", "v=123", 2, replace([](CStrParser& p) { return p.ReplaceInt32(5); }), 1, 2, "v=5", kAny},
        {"shrinks before a tail", "v=-1.25;x", 2, replace([](CStrParser& p) { return p.ReplaceInt16(-3); }), 2, 2,
         "v=-3;x", kAny},
        {"same length", "n=42\n", 2, replace([](CStrParser& p) { return p.ReplaceUint16(17); }), 2, 2, "n=17\n",
         kAny},
        {"64-bit minimum", "n=0\n", 2, replace([](CStrParser& p) { return p.ReplaceInt64(INT64_MIN); }), 20, 2,
         "n=-9223372036854775808\n", kAny},
        {"64-bit unsigned maximum", "n=0\n", 2, replace([](CStrParser& p) { return p.ReplaceUint64(UINT64_MAX); }),
         20, 2, "n=18446744073709551615\n", kAny},
        {"float", "f=1.25;\n", 2, replace([](CStrParser& p) { return p.ReplaceFloat(0.5f); }), 8, 2,
         "f=0.500000;\n", kAny},
        {"double too wide for a small buffer", "d=1\n", 2,
         replace([](CStrParser& p) { return p.ReplaceDouble(-1e300); }), 309, 2, nullptr, kAny},
        {"no number", "v=x", 2, replace([](CStrParser& p) { return p.ReplaceInt32(1); }), -1, 2, "v=x", kAny},
        {"length padded", "abcdef", 1, replace([](CStrParser& p) { return p.ReplaceLength(3, "X"); }), 4, 4,
         "aX  ef", kAny},
        {"length cut at the end", "abcdef", 4, replace([](CStrParser& p) { return p.ReplaceLength(9, nullptr); }), 6,
         6, "abcd  ", kAny},
        {"IPv6 replaced with its brackets", "[::1]:554", 0,
         replace([](CStrParser& p) { return p.ReplaceIpAddr("1.2.3.4"); }), 7, 0, "1.2.3.4:554\r\n", kAny},
        {"IPv4 replaced with its leading zeros", "a 010.000.000.001:80\n", 2,
         replace([](CStrParser& p) { return p.ReplaceIpAddr("1.2.3.4"); }), 7, 2, "a 1.2.3.4:80\n", kAny},
        {"address grows", "[::1]:5", 0, replace([](CStrParser& p) { return p.ReplaceIpAddr("2001:db8::9"); }), 11,
         0, "2001:db8::9:5\r\n", kAny},
        {"no address", "[::1", 0, replace([](CStrParser& p) { return p.ReplaceIpAddr("x"); }), -1, 0, "[::1",
         kAny},

        // Addresses.
        {"bracketed IPv6", "[::1]:554", 0, ipAddr(), 3, 5, "::1|6", kAny},
        {"IPv4", "10.0.0.1:80", 0, ipAddr(), 8, 8, "10.0.0.1|4", kAny},
        {"host name", "camera1:80", 0, ipAddr(), 7, 7, "camera1|-1", kAny},
        {"IPv4 printed again", "010.000.0.1 x", 0, ipAddr(), 8, 11, "10.0.0.1|4", kAny},
        {"IPv4 out of range", "999.1.1.1/", 0, ipAddr(), 9, 9, "999.1.1.1|-1", kAny},
        {"bare IPv6 with scope", "fe80::1%2 x", 0, ipAddr(), 9, 9, "fe80::1%2|6", kAny},
        {"mapped IPv4", "[::ffff:1.2.3.4]", 0, ipAddr(), 14, 16, "::ffff:1.2.3.4|4", kAny},
        {"unclosed bracket", "[::1", 0, ipAddr(), -1, 0, "|-1", kAny},
        {"empty brackets", "[]", 0, ipAddr(), -1, 0, "|-1", kAny},
        {"nothing left", "a:", 2, ipAddr(), -1, 2, "unset|-1", kAny},
        {"buffer too small", "1.2.3.4", 0, ipAddr(6), -1, 0, "unset|-1", kAny},
        {"cut to the buffer", "2001:db8::1 ", 0, ipAddr(8), 7, 11, "2001:db|-1", kAny},

        // Lines.
        {"lines with a head", kSdp, 0, plain([](CStrParser& p) { return p.GetLineNumWithHead("a="); }), 2, 0,
         nullptr, 0},
        {"lines with a head from mid-line", kSdp, 5,
         plain([](CStrParser& p) { return p.GetLineNumWithHead("a="); }), 1, 5, nullptr, 0},
        {"first line with a head", kSdp, 0, lineWithHead("a="), 3, 8, "a=x", 0},
        {"last line with a head", "v=0\r\na=x\r\n", 0, lineWithHead("a="), 3, 9, "a=x", 0},
        {"line with a head that is the last", kSdp, 5, lineWithHead("a="), 3, 10, "a=y", 0},
        {"no line with the head", kSdp, 0, lineWithHead("m="), -1, 0, "unset", 0},
        {"line feeds", "a\nb\r\n\n", 0, plain([](CStrParser& p) { return p.GetLineNum(); }), 3, 0, nullptr, 0},
        {"line length", "ab\r\ncd", 1, plain([](CStrParser& p) { return p.GetCurLinelength(); }), 2, 1, nullptr, 0},
        {"line length on the line feed", "ab\r\ncd", 3, plain([](CStrParser& p) { return p.GetCurLinelength(); }), 2,
         3, nullptr, 0},
        {"line length of the last line", "ab\ncde", 5, plain([](CStrParser& p) { return p.GetCurLinelength(); }), 3,
         5, nullptr, 0},
        {"to line head", "ab\ncd", 4,
         plain([](CStrParser& p) {
             // What counts is where the cursor went, so the step reports the offset, and the
             // expected result equals the expected cursor.
             p.ResetToLineHead();
             return p.GetCurOffset();
         }),
         3, 3, nullptr, 0},
        {"a line feed belongs to its line", "ab\ncd", 2,
         plain([](CStrParser& p) {
             // Offset 2 is the line feed itself. It counts as the end of "ab", so the head is 0
             // and not 3, where "cd" begins.
             p.ResetToLineHead();
             return p.GetCurOffset();
         }),
         0, 0, nullptr, 0},
        {"line head stays on a final line feed", "ab\n", 3,
         plain([](CStrParser& p) {
             // Starts at 3, the length, one past the line feed. The cursor lands on the line feed
             // at 2 and does not go back to the head of "ab" at 0.
             p.ResetToLineHead();
             return p.GetCurOffset();
         }),
         2, 2, nullptr, 0},
        {"in-line until stops at the line feed", "a b\nc:d", 0,
         plain([](CStrParser& p) { return p.ConsumeUntilinLine(':'); }), -1, 0, nullptr, 0},
        {"in-line until by table reaches the line feed", "a b\nc:d", 0,
         plain([](CStrParser& p) { return p.ConsumeUntilinLine(g_colon); }), 3, 3, nullptr, 0},
        {"until by table", "a b\nc:d", 0, plain([](CStrParser& p) { return p.ConsumeUntil(g_colon); }), 5, 5,
         nullptr, 0},
        {"next line", "ab\ncd", 0, plain([](CStrParser& p) { return p.ConsumeUntilNextLine(); }), 3, 3, nullptr, 0},
        {"next line feed is the last character", "ab\n", 1,
         plain([](CStrParser& p) { return p.ConsumeUntilNextLine(); }), 1, 2, nullptr, 0},
        {"through", "ab;c", 0, plain([](CStrParser& p) { return p.GetThru(';'); }), 3, 3, nullptr, 0},
        {"through the last character", "ab;", 0, plain([](CStrParser& p) { return p.GetThru(';'); }), 2, 2, nullptr,
         0},
        {"through a missing line feed", "ab", 0, plain([](CStrParser& p) { return p.GetThruEOL(); }), -1, 0,
         nullptr, 0},
        {"until a digit", "ab7", 0, plain([](CStrParser& p) { return p.ConsumeUntilDigit(); }), 2, 2, nullptr, 0},
        {"until a hex digit", "xyzF", 0, plain([](CStrParser& p) { return p.ConsumeUntilHexDigit(); }), 3, 3,
         nullptr, 0},
        {"sentence", "ab;cd", 0, sentence(",;"), 2, 3, "ab", 0},
        {"sentence to the end", "abc", 1, sentence(";"), 2, 3, "bc", 0},
        {"empty sentence copies nothing", ";x", 0, sentence(";"), 0, 1, "unset", 0},
        {"sentence past the end", "ab", 2, sentence(";"), -1, 2, "unset", 0},
        {"length", "abcdef", 4, plain([](CStrParser& p) { return p.ConsumeLength(10); }), 2, 6, nullptr, 0},
        {"offset below 0", "abc", 1, plain([](CStrParser& p) { return p.LocateOffset(-5); }), 0, 0, nullptr, 0},
        {"offset beyond the end", "abc", 1, plain([](CStrParser& p) { return p.LocateOffset(100); }), 2, 2, nullptr,
         0},
        {"offset in an empty text", "", 0, plain([](CStrParser& p) { return p.LocateOffset(3); }), 0, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Passes the length along, so a text with a NUL inside reaches the parser whole.
        CStrParser p(c.text.data(), static_cast<uint32_t>(c.text.size()));
        // LocateOffset would not do here: it stops at the last character, so a start of 2 in "ab"
        // could not be reached.
        p.ConsumeLength(static_cast<uint32_t>(c.start));
        // A wrong start would make every check below meaningless, so this ends the whole test and
        // not just the case.
        ASSERT_EQ(p.GetCurOffset(), c.start);
        std::string out;
        // Must run before the other checks, since it moves the cursor, fills the output string and
        // sets the status they look at.
        EXPECT_EQ(c.op(p, out), c.result);
        EXPECT_EQ(p.GetCurOffset(), c.cursor);
        if (c.out != nullptr) {
            EXPECT_EQ(out, c.out);
        }
        if (c.status != kAny) {
            EXPECT_EQ(p.GetStatus(), c.status);
        }
    }
}

TEST(CStrParser, WideDoubleIsReplacedWhole) {
    CStrParser p("d=1\n");
    p.LocateOffset(2);
    // A minus sign, 301 digits, the point and 6 decimals make 309 characters, far more than a
    // small fixed buffer would hold.
    ASSERT_EQ(p.ReplaceDouble(-1e300), 309);
    // A second parser reads the result back from the replaced text alone, so a cut or unterminated
    // number would show as another value.
    CStrParser back(p.GetString());
    back.LocateOffset(2);
    EXPECT_DOUBLE_EQ(back.ConsumeDouble(), -1e300);
    // The cursor stands right behind the number, so all 309 characters were read as part of it and
    // the line feed is still in place.
    EXPECT_EQ(back.GetCurChar(), '\n');
}

TEST(CStrParser, AppendAndAttachKeepTheText) {
    CStrParser p;
    // A parser built without a text acts as one with an empty text: its string is "" and not null,
    // and reading from it gives 0.
    EXPECT_EQ(p.GetStringLen(), 0);
    EXPECT_STREQ(p.GetString(), "");
    EXPECT_EQ(p.GetCurChar(), 0);
    EXPECT_EQ(p.ConsumeWord(), 0);
    EXPECT_EQ(p.Append("CSeq: "), 6);
    p.LocateOffset(4);
    // The result is the new total length, 6 + 4 = 10, and not the number of characters added.
    EXPECT_EQ(p.Append("12\r\n"), 10);
    EXPECT_STREQ(p.GetString(), "CSeq: 12\r\n");
    EXPECT_EQ(p.GetCurOffset(), 4); // appending leaves the cursor
    EXPECT_EQ(p.Append(nullptr), -1);
    EXPECT_EQ(p.GetStringLen(), 10);

    p.LocateOffset(6);
    // Offset 6 is the first digit behind "CSeq: "; reading "12" moves the cursor to 8, the value
    // the refused Attach below must leave alone.
    EXPECT_EQ(p.ConsumeInt32(), 12);
    EXPECT_EQ(p.Attach(nullptr), -1);
    EXPECT_EQ(p.GetCurOffset(), 8); // a refused text changes nothing
    // Takes the first 2 of 3 characters. Unlike Append, it replaces the text and sets the cursor
    // back to 0.
    EXPECT_EQ(p.Attach("x=1", 2), 0);
    EXPECT_EQ(p.GetStringLen(), 2);
    EXPECT_STREQ(p.GetString(), "x=");
    EXPECT_EQ(p.GetCurOffset(), 0);
    // "x=" has no digit at the cursor, so this -1 is a failure. The status keeps it until ResetAll
    // clears it.
    EXPECT_EQ(p.ConsumeInt32(), -1);
    EXPECT_EQ(p.GetStatus(), -1);
    p.ResetAll();
    EXPECT_EQ(p.GetStatus(), 0);
}

TEST(CStrParser, NullArgumentsAreRefused) {
    CStrParser p("a: b\n");
    EXPECT_EQ(p.Compare(nullptr), -1);
    EXPECT_EQ(p.LocateString(nullptr), -1);
    // An empty pattern is refused like a null one instead of matching at the cursor.
    EXPECT_EQ(p.LocateString(""), -1);
    EXPECT_EQ(p.ConsumeSentence(nullptr), -1);
    EXPECT_EQ(p.ConsumeUntil(static_cast<const uint8_t*>(nullptr)), -1);
    EXPECT_EQ(p.GetLineNumWithHead(nullptr), -1);
    EXPECT_EQ(p.GetLineWithHead(nullptr, nullptr, 0), -1);
    EXPECT_EQ(p.ReplaceIpAddr(nullptr), -1);
    // A negative length is refused although the replacement text is valid.
    EXPECT_EQ(p.ReplaceLength(-1, "x"), -1);
    EXPECT_EQ(p.ConsumeIpAddr(nullptr, 64), -1);
    // Checked once after all the calls: a refused argument must move neither the cursor nor any
    // byte of the text.
    EXPECT_EQ(p.GetCurOffset(), 0);
    EXPECT_STREQ(p.GetString(), "a: b\n");

    uint8_t hay[] = {'a', 'B', 'c'};
    uint8_t needle[] = {'b', 'C'};
    // "Bc" at index 1 matches "bC" only with case folded, so MemMemCase finds it, and the exact
    // MemMem on the next line gives null for the same bytes.
    EXPECT_EQ(CStrParser::MemMemCase(hay, 3, needle, 2), hay + 1);
    EXPECT_EQ(CStrParser::MemMem(hay, 3, needle, 2), nullptr);
    // An empty needle counts as not found, in line with LocateString("") above.
    EXPECT_EQ(CStrParser::MemMem(hay, 3, needle, 0), nullptr);
    EXPECT_EQ(CStrParser::MemMem(nullptr, 3, needle, 2), nullptr);
}
