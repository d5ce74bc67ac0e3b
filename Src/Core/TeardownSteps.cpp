/*
 * Collects distinct function pointers in a fixed array under a lock and, at teardown, calls a
 * snapshot of them from last to first. Running them does not empty the array.
 */
#include "Core/TeardownSteps.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>

namespace Darazad {
namespace Quorix {

namespace {

// Lock order: taken alone; steps run outside it.
struct Steps {
    static constexpr int kMax = 8;
    Ostra::CMutex lock;
    TeardownSteps::Step steps[kMax] = {};
    int count = 0;
};

Steps& steps() {
    static Steps* s = new Steps; // reachable after static destruction
    return *s;
}

} // namespace

void TeardownSteps::Add(Step step) {
    Steps& s = steps();
    Ostra::CGuard g(s.lock);
    for (int i = 0; i < s.count; ++i) {
        if (s.steps[i] == step)
            return;
    }
    OSTRA_ASSERT(s.count < Steps::kMax);
    // Where the assertion lets execution go on, a ninth distinct step is dropped instead of being
    // written past the array.
    if (s.count < Steps::kMax)
        s.steps[s.count++] = step;
}

void TeardownSteps::RunAll() {
    Steps& s = steps();
    Step copy[Steps::kMax];
    int count;
    {
        // The snapshot lets a step call Add while the lock is free; what it adds waits for the
        // next RunAll.
        Ostra::CGuard g(s.lock);
        count = s.count;
        for (int i = 0; i < count; ++i)
            copy[i] = s.steps[i];
    }
    for (int i = count - 1; i >= 0; --i)
        copy[i]();
}

} // namespace Quorix
} // namespace Darazad
