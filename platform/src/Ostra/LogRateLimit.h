#pragma once

#include <cstdint>
#include <string>

namespace Darazad {
namespace Ostra {

// The rate limit of repeated log lines, per call site (source file and
// line): at most `limit` lines a second pass, later ones in that second are
// counted and dropped before they are formatted, and the next line of the
// site that passes is preceded by one "suppressed N similar lines" line.
//
// Call sites share a fixed table of slots by hash; two sites in one slot
// take it from each other, which only restarts the count of the one that
// comes back (its dropped lines are reported as it leaves). Each slot has
// its own lock, held for a few loads and stores: lines of different sites
// do not wait for each other.
class CLogRateLimit {
public:
    struct Verdict {
        bool pass = true;        // write the line
        uint64_t suppressed = 0; // lines of the site dropped before it, to report first
        // A site that lost its slot to this one with drops still to report.
        uint64_t gone_suppressed = 0;
        std::string gone_func;
        int gone_line = 0;
        int gone_level = 0;
    };

    // Lines a second per site; 0 lets every line through.
    static void SetLimit(unsigned int limit);
    static unsigned int Limit();

    // The decision for one line of the site (`file`, `line`) at `now_ms` on a
    // clock that never goes back.
    static Verdict Admit(const char* file, const char* func, int line, int level, uint64_t now_ms);
};

} // namespace Ostra
} // namespace Darazad
