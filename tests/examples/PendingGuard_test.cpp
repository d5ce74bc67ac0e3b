/*
 * Checks which descriptor is shed when a new connection arrives at a full guard, and how removals
 * affect that. The first test drives a table of arrival sequences through a fresh guard per case;
 * the second mixes admissions with removals, so its steps depend on one another.
 */
#include "PendingGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using LiveRelay::PendingGuard;

namespace {

struct Arrival {
    int fd;
    const char* address;
    int shed; // expected descriptor to shed, -1 for none
};

struct Case {
    const char* what;
    size_t maxTotal, maxPerAddress;
    std::vector<Arrival> arrivals;
};

// In the third case 10 is the oldest of all, yet the arrival of 13 sheds 11, because address a
// already holds 11 and 12.
const Case kCases[] = {
    {"room for everyone", 3, 2, {{10, "a", -1}, {11, "b", -1}, {12, "c", -1}}},
    {"the total bound sheds the oldest of all",
     3, 2, {{10, "a", -1}, {11, "b", -1}, {12, "c", -1}, {13, "d", 10}, {14, "e", 11}}},
    {"an address at its bound sheds its own oldest, not the oldest of all",
     3, 2, {{10, "x", -1}, {11, "a", -1}, {12, "a", -1}, {13, "a", 11}, {14, "a", 12}}},
    {"a descriptor number handed out again replaces its old entry",
     3, 2, {{10, "a", -1}, {10, "a", -1}, {11, "a", -1}, {12, "a", 10}}},
    {"a bound of one keeps only the newest", 1, 1, {{10, "a", -1}, {11, "b", 10}, {12, "b", 11}}},
};

TEST(PendingGuard, ShedsTheOldestToMakeRoom) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        PendingGuard guard(c.maxTotal, c.maxPerAddress);
        for (const Arrival& a : c.arrivals)
            EXPECT_EQ(guard.admit(a.fd, a.address), a.shed) << "arrival of " << a.fd;
        EXPECT_LE(guard.size(), c.maxTotal);
    }
}

TEST(PendingGuard, RemovedConnectionsFreeTheirPlace) {
    PendingGuard guard(2, 2);
    EXPECT_EQ(guard.admit(10, "a"), -1);
    EXPECT_EQ(guard.admit(11, "a"), -1);
    guard.remove(10);
    guard.remove(10); // twice, or never known: ignored
    guard.remove(99);
    EXPECT_EQ(guard.size(), 1u);
    EXPECT_EQ(guard.admit(12, "a"), -1);
    // The shed one is forgotten already: removing it later changes nothing.
    EXPECT_EQ(guard.admit(13, "a"), 11);
    guard.remove(11);
    EXPECT_EQ(guard.size(), 2u);
    // The guard holds 12 and 13 here, so the total bound of two sheds 12 although address b has no
    // entry yet.
    EXPECT_EQ(guard.admit(14, "b"), 12);
}

} // namespace
