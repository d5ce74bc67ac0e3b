/*
 * Keeps a sorted list of steps and a count of how many, from the front, are running. Registration
 * inserts by order; StartAll raises the count one step at a time and, on a failure, brings it back
 * to zero through the same helper that StopAll uses. Because of the count, repeating either call
 * finds nothing left to do. The created and destroyed hooks go over the whole list, whatever the
 * count.
 */
#include "Core/StartupList.h"

#include <Darazad/Ostra/Log.h>

#include <cstring>
#include <vector>

namespace Darazad {
namespace Quorix {

namespace {

struct Entry {
    int order;
    StartupStep step;
};

// Filled during static initialisation, read under the global lock afterwards.
struct Steps {
    std::vector<Entry> entries;
    size_t started = 0; // entries[0, started) are running
    const char* fail_name = nullptr;
};

Steps& steps() {
    static Steps* s = new Steps; // registrations may run before any other static
    return *s;
}

void stop_started(Steps& s) {
    while (s.started > 0) {
        const StartupStep& step = s.entries[--s.started].step;
        if (step.stop)
            step.stop();
    }
}

} // namespace

void StartupList::Register(int order, const StartupStep& step) {
    std::vector<Entry>& e = steps().entries;
    auto at = e.end();
    // Passing only strictly greater orders keeps equal ones in registration order: with 0, 10, 20
    // in the list, another 10 lands between 10 and 20.
    while (at != e.begin() && (at - 1)->order > order)
        --at;
    e.insert(at, Entry{order, step});
}

int StartupList::StartAll() {
    Steps& s = steps();
    const char* fail = s.fail_name;
    // The name is used up here, so it affects one StartAll even when no step matches it.
    s.fail_name = nullptr;
    while (s.started < s.entries.size()) {
        const StartupStep& step = s.entries[s.started].step;
        const bool injected = fail && std::strcmp(fail, step.name) == 0;
        if (injected || (step.start && step.start() != 0)) {
            OSTRA_LOG(Ostra::LOG_ERROR, "Quorix start-up step \"%s\" failed!\n", step.name);
            // The failing step is not counted yet, so its own stop is not called: if the third
            // step fails, started is 2 and only the first two are stopped.
            stop_started(s);
            return -1;
        }
        ++s.started;
    }
    return 0;
}

void StartupList::StopAll() { stop_started(steps()); }

void StartupList::PoolCreated() {
    for (const Entry& e : steps().entries)
        if (e.step.created)
            e.step.created();
}

void StartupList::PoolDestroyed() {
    const std::vector<Entry>& e = steps().entries;
    for (auto it = e.rbegin(); it != e.rend(); ++it)
        if (it->step.destroyed)
            it->step.destroyed();
}

void StartupList::FailStepForTest(const char* name) { steps().fail_name = name; }

int StartupList::Names(const char** out, int capacity) {
    const std::vector<Entry>& e = steps().entries;
    int n = 0;
    for (; n < capacity && n < static_cast<int>(e.size()); ++n)
        out[n] = e[static_cast<size_t>(n)].step.name;
    // The full count is returned even when capacity was smaller, so a caller can tell that names
    // were left out.
    return static_cast<int>(e.size());
}

} // namespace Quorix
} // namespace Darazad
