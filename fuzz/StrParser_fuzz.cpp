// Drives every operation of the string parser from the input bytes.
//
// Input: two bytes (little-endian) give the length of the text, which
// follows (cut to what is there); the remaining bytes are a program of
// operations, each an opcode byte followed by the arguments it reads from
// the program (characters, small numbers, short strings). After every step
// the parser's invariants are checked: the cursor within [0, length], the
// text NUL-terminated at its length, the status 0 or -1, counts within the
// text and copies terminated within their buffers.
#include <Quorix/CStrParser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using Darazad::Quorix::CStrParser;

namespace {

// Runs a random sequence of parser operations and aborts as soon as a result or the parser's state
// breaks a rule. The input is split into a text, which the CStrParser starts with, and a program,
// which this class hands out byte by byte. step() decodes one operation, runs it with arguments
// drawn from the program and ends with checkState(). Copies go through Out, whose guard bytes
// reveal writes outside its area. The same input replays the same steps, so a failure can be
// reproduced from its bytes.
class Program {
public:
    Program(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool done() const { return m_pos >= m_size; }
    // Past the end this yields 0, so a step cut short still runs, with zeros as its remaining
    // arguments.
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    // Covers -384 to 381 in steps of 3: byte 0xff gives -3, 0x80 gives -384. Negative arguments
    // are thus common.
    int smallInt() { return static_cast<int8_t>(byte()) * 3; }
    // A string of up to 15 characters; NUL bytes in the input end it early.
    std::string str() {
        // A length byte of 35 gives 3 characters.
        const size_t n = byte() % 16;
        std::string s;
        for (size_t i = 0; i < n && !done(); ++i)
            s.push_back(static_cast<char>(byte()));
        // Bytes after a NUL are dropped from the result but stay consumed: 'a', 0, 'b' gives "a"
        // and uses up three bytes.
        return std::string(s.c_str());
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void check(bool ok) {
    // Unlike assert(), this stays active when NDEBUG is defined.
    if (!ok)
        abort();
}

void checkState(const CStrParser& p) {
    const int len = p.GetStringLen();
    check(len >= 0);
    // The cursor may equal the length, which means it stands at the end of the text.
    check(p.GetCurOffset() >= 0 && p.GetCurOffset() <= len);
    check(p.GetString()[len] == '\0');
    check(p.GetStatus() == 0 || p.GetStatus() == -1);
}

// A copy-out buffer with guard bytes on either side of `size` bytes.
struct Out {
    // `size` must not exceed 80, the room between the guards; callers ensure this with % 81. The
    // fill leaves no NUL in the buffer, so one found later was written by the copy.
    explicit Out(uint32_t size) : size(size) { memset(raw, 0x5a, sizeof raw); }
    char* dst() { return raw + 8; }
    void verify(int result) const {
        for (int i = 0; i < 8; ++i)
            check(raw[i] == 0x5a && raw[8 + 80 + i] == 0x5a);
        // Without room or after a failure, no terminator is expected.
        if (size == 0 || result < 0)
            return;
        check(memchr(raw + 8, '\0', size) != nullptr);
    }
    uint32_t size;
    char raw[8 + 80 + 8];
};

void step(CStrParser& p, Program& prog) {
    // Both values are taken before the operation, so that cases can compare its result with the
    // state it started from.
    const int before = p.GetCurOffset();
    const int len = p.GetStringLen();
    const uint8_t op = prog.byte();
    // Opcodes wrap: byte 58 runs case 0 again, and 57 reaches the default. A new case needs a
    // larger modulus, which gives saved inputs another meaning.
    switch (op % 58) {
    case 0: check(p.ConsumeWhitespace() >= 0); break;
    case 1: check(p.ConsumeWhitespaceInLine() >= 0); break;
    case 2: {
        Out out(prog.byte() % 81);
        const int r = p.ConsumeWord(out.dst(), out.size);
        // A word cannot be longer than the text that was left after the cursor.
        check(r >= 0 && r <= len - before);
        out.verify(r);
        break;
    }
    case 3: {
        Out out(prog.byte() % 81);
        const int r = p.ConsumeLength(prog.byte(), out.dst(), out.size);
        check(r >= 0 && r <= len - before);
        out.verify(r);
        break;
    }
    case 4: {
        const std::string delims = prog.str();
        Out out(prog.byte() % 81);
        const int r = p.ConsumeSentence(delims.c_str(), out.dst(), out.size);
        out.verify(r >= 1 ? r : -1); // an empty sentence is not copied
        break;
    }
    case 5: p.ConsumeUntil(static_cast<char>(prog.byte())); break;
    case 6: {
        // One flag per byte value, with at most 7 set; an empty table is possible too. The second
        // call starts where the first left the cursor.
        uint8_t table[256] = {};
        for (int i = prog.byte() % 8; i > 0; --i)
            table[prog.byte()] = 1;
        p.ConsumeUntil(table);
        p.ConsumeUntilinLine(table);
        break;
    }
    case 7: p.ConsumeUntilinLine(static_cast<char>(prog.byte())); break;
    case 8: p.ConsumeUntilNextLine(); break;
    case 9: p.ConsumeUntilDigit(); break;
    case 10: p.ConsumeUntilHexDigit(); break;
    case 11: p.GetThru(static_cast<char>(prog.byte())); break;
    case 12: p.GetThruEOL(); break;
    case 13: {
        Out out(prog.byte() % 81);
        // 0 is not among the accepted values below, so the call must set the type even when it
        // finds no address.
        int type = 0;
        const int r = p.ConsumeIpAddr(out.dst(), out.size, &type);
        check(type == 4 || type == 6 || type == -1);
        out.verify(r);
        if (r >= 0)
            check(static_cast<size_t>(r) == strlen(out.dst()));
        break;
    }
    case 14: p.ConsumeInt64(); break;
    case 15: p.ConsumeInt32(); break;
    case 16: p.ConsumeInt16(); break;
    case 17: p.ConsumeUint64(); break;
    case 18: p.ConsumeUint32(); break;
    case 19: p.ConsumeUint16(); break;
    case 20: p.ConsumeDouble(); break;
    case 21: p.ConsumeFloat(); break;
    case 22: p.ConsumeHexUint32(); break;
    // Reaches both ends of the range: 0x80 shifted, less 0, is the smallest int64_t; less 1, it is
    // the largest. The subtraction is unsigned, so it may wrap.
    case 23: p.ReplaceInt64(static_cast<int64_t>((static_cast<uint64_t>(prog.byte()) << 56) - prog.byte())); break;
    case 24: p.ReplaceInt32(prog.smallInt()); break;
    case 25: p.ReplaceInt16(static_cast<int16_t>(prog.smallInt())); break;
    // Inverting a small byte gives values near the top: 0 becomes 18446744073709551615, the
    // longest text with 20 digits.
    case 26: p.ReplaceUint64(~static_cast<uint64_t>(prog.byte())); break;
    case 27: p.ReplaceUint32(prog.byte()); break;
    case 28: p.ReplaceUint16(prog.byte()); break;
    case 29: {
        // The large values test the room for the printed number: 1e300 without an exponent has 301
        // digits.
        static const double kValues[] = {0.0, -1.5, 1e300, -1e308, 3.25e-7, std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN()};
        p.ReplaceDouble(kValues[prog.byte() % 7]);
        break;
    }
    case 30: p.ReplaceFloat(static_cast<float>(prog.smallInt()) / 7.0f); break;
    case 31: p.ReplaceIpAddr(prog.str().c_str()); break;
    case 32: {
        const int n = prog.smallInt();
        const std::string s = prog.str();
        p.ReplaceLength(n, (prog.byte() & 1) ? nullptr : s.c_str());
        // The replacement overwrites in place, so the length must not change, whatever the count
        // or a null string.
        check(p.GetStringLen() == len);
        break;
    }
    // Offsets run from -6528 to 6477, so many lie before the start or past the end of a short
    // text.
    case 33: p.LocateOffset(prog.smallInt() * 16 + prog.smallInt()); break;
    case 34: check(p.GetCurChar() == (before < len ? p.GetString()[before] : 0)); break;
    case 35: p.CheckPrevChar(); break;
    case 36: p.ResetToLineHead(); check(p.GetCurOffset() <= before); break;
    case 37: check(p.GetLineNum() >= 0 && p.GetLineNum() <= len); break;
    case 38: check(p.GetCurLinelength() <= static_cast<uint32_t>(len)); break;
    case 39: check(p.GetLineNumWithHead(prog.str().c_str()) >= 0); break;
    case 40: {
        const std::string head = prog.str();
        Out out(prog.byte() % 81);
        out.verify(p.GetLineWithHead(head.c_str(), out.dst(), out.size));
        break;
    }
    case 41: p.Compare(prog.str().c_str()); break;
    case 42: p.CompareCase(prog.str().c_str()); break;
    case 43: p.Expect(static_cast<char>(prog.byte())); break;
    case 44: p.ExpectEOL(); break;
    case 45: p.LocateString(prog.str().c_str()); break;
    case 46: p.LocateStringCase(prog.str().c_str()); break;
    case 47: p.LocateStringInLine(prog.str().c_str()); break;
    case 48: p.LocateStringInLineCase(prog.str().c_str()); break;
    case 49: {
        std::string needle = prog.str();
        std::string hay(p.GetString(), static_cast<size_t>(len));
        uint8_t* h = reinterpret_cast<uint8_t*>(&hay[0]);
        uint8_t* n = reinterpret_cast<uint8_t*>(&needle[0]);
        const int nl = static_cast<int>(needle.size());
        // The whole match must lie inside the haystack, not just its first byte.
        for (uint8_t* hit : {CStrParser::MemMem(h, len, n, nl), CStrParser::MemMemCase(h, len, n, nl)})
            check(hit == nullptr || (hit >= h && hit + nl <= h + len));
        break;
    }
    case 50: check(p.Append(prog.str().c_str()) >= len); break;
    case 51: p.ResetAll(); break;
    case 52: {
        const std::string s = prog.str();
        // `s` is destroyed before checkState() reads the text, so the parser must hold its own
        // copy.
        p.Attach(s.c_str());
        break;
    }
    // The source is the very storage being replaced, so it must not be released before it is
    // copied.
    case 53: p.Attach(p.GetString(), static_cast<uint32_t>(len)); break;
    case 54:
        // Null arguments must be survived; only the state afterwards is checked.
        p.Compare(nullptr);
        p.LocateString(nullptr);
        p.ConsumeSentence(nullptr);
        p.ConsumeIpAddr(nullptr, 64, nullptr);
        break;
    case 55: p.GetStatus(); break;
    case 56: {
        // Arguments taken from the parser's own text. These may nearly
        // double the text per step: past 64 KiB that only measures memory.
        const char* own = p.GetString() + (len > 0 ? prog.byte() % len : 0);
        // `own` points into storage that the call may have to move as the text grows. The modulo
        // above is skipped for an empty text, where it would divide by zero.
        const uint8_t which = prog.byte() % 3;
        if (len >= 65536)
            break;
        if (which == 0)
            p.ReplaceIpAddr(own);
        else if (which == 1)
            p.ReplaceLength(prog.smallInt(), own);
        else
            p.Append(own);
        break;
    }
    default: p.ReplaceIpAddr(""); break;
    }
    checkState(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // Bytes 5 and 1 mean 5 + 256 = 261 characters. If only 8 bytes follow, the text is those 8 and
    // the program is empty.
    size_t text_len = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    if (text_len > size - 2)
        text_len = size - 2;
    CStrParser p(reinterpret_cast<const char*>(data + 2), static_cast<uint32_t>(text_len));
    checkState(p);
    Program prog(data + 2 + text_len, size - 2 - text_len);
    // Bounded: each step reads at least its opcode.
    for (int steps = 0; !prog.done() && steps < 256; ++steps)
        step(p, prog);
    return 0;
}
