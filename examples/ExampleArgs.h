#pragma once

#include <cerrno>
#include <cstdlib>

// Command-line numbers of the examples: a whole decimal number within
// [min, max], nothing before or after it; false for anything else (letters,
// an empty text, a value out of range), so that a typo is refused with the
// usage line instead of becoming 0 or a number cut to 16 bits.
template <typename T>
inline bool argNumber(const char* text, long min, long max, T& out) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = static_cast<T>(v);
    return true;
}
