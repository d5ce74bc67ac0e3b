/*
 * Turns bit sets into log text through one shared routine: the number in decimal, then the name of
 * each set bit found in the caller's table. MaskText and ReventsText differ only in their table
 * and in the word used for zero. Names come out in table order.
 */
#include "Core/EventText.h"

#include <Quorix/Types.h>

namespace Darazad {
namespace Quorix {

namespace {

struct Bit {
    unsigned int bit;
    const char* name;
};

std::string decode(unsigned int v, const Bit* bits, size_t n, const char* none) {
    std::string s = std::to_string(v) + "|";
    if (v == 0)
        return s + none;
    // A bit with no entry in the table adds no name and shows only in the leading number.
    for (size_t i = 0; i < n; ++i)
        if (v & bits[i].bit)
            s += bits[i].name;
    // With the present tables the cut never bites: the eight ready-bit names total 102 characters,
    // and a 32-bit number with its bar adds at most 11.
    return s.substr(0, 127);
}

} // namespace

std::string MaskText(unsigned int mask) {
    static const Bit bits[] = {{MASK_READ, "Read|"},       {MASK_WRITE, "Write|"},     {MASK_EXCEPT, "Except|"},
                               {MASK_TIMEOUT, "Timeout|"}, {MASK_DEALING, "Dealing|"}, {MASK_DELETE, "Delete|"},
                               {MASK_PROTECT, "Protect|"}};
    return decode(mask, bits, sizeof bits / sizeof bits[0], "None|");
}

std::string ReventsText(unsigned int revents) {
    static const Bit bits[] = {{EV_POLLIN, "EV_POLLIN|"},
                               {EV_POLLPRI, "EV_POLLPRI|"},
                               {EV_POLLOUT, "EV_POLLOUT|"},
                               {EV_POLLERR, "EV_POLLERR|"},
                               {EV_POLLHUP, "EV_POLLHUP|"},
                               {EV_POLLIN_TIMEOUT, "EV_POLLIN_TIMEOUT|"},
                               {EV_POLLOUT_TIMEOUT, "EV_POLLOUT_TIMEOUT|"},
                               {EV_POLLDEL, "EV_POLLDEL|"}};
    return decode(revents, bits, sizeof bits / sizeof bits[0], "EV_NOPOLL|");
}

} // namespace Quorix
} // namespace Darazad
