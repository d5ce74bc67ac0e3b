#pragma once

namespace Darazad {
namespace Quorix {

// The library's start-up and teardown as one ordered list of steps. The first
// pool creation starts every step in order; a step that fails stops the steps
// started before it, in reverse, and the creation fails. The last pool
// destruction stops every step, the list backwards.
//
// How a subsystem adds its step: one entry, in the .cpp that defines the
// subsystem's entry points (so that it is linked whenever the subsystem is
// used), at namespace scope:
//
//     const StartupRegistration kStep(StartupOrder::kSocket + 10,
//                                     {"name resolver", &start, &stop, &created, &destroyed});
//
// `order` places the step; equal orders keep the order of registration. The
// reactor's own steps take the orders below StartupOrder::kSocket, so a step of
// a higher layer always finds the reactor running and is stopped before it.
// Each layer only registers with the one below: no list names its upper
// layers.
//
// Locks: start and stop run under the library's global lock, with no other
// lock of the library held; they must not create or destroy pools. `created`
// also runs under that lock, `destroyed` outside it (it may join threads that
// wait for that lock).
struct StartupStep {
    const char* name;
    int (*start)();                // 0, or -1 when the step could not start; may be nullptr
    void (*stop)();                // undoes start; may be nullptr
    void (*created)() = nullptr;   // after every successful pool creation
    void (*destroyed)() = nullptr; // after every pool destruction, outside the global lock
};

struct StartupOrder {
    static constexpr int kCore = 0;      // the reactor: transport, memory, pool, timers
    static constexpr int kSocket = 1000; // sockets, TLS
    static constexpr int kTool = 2000;   // tools, diagnostics, R3
};

class StartupList {
public:
    // Adds a step (static initialisation; see above).
    static void Register(int order, const StartupStep& step);

    // Starts every step in order: 0, or -1 after stopping what had started.
    static int StartAll();
    // Stops every step, the list backwards.
    static void StopAll();
    // The `created` hooks of every step in list order, the `destroyed` ones
    // backwards.
    static void PoolCreated();
    static void PoolDestroyed();

    // Test support: the next StartAll treats the step named `name` as failed
    // (without calling its start); nullptr clears it.
    static void FailStepForTest(const char* name);
    // Names of the steps in start order.
    static int Names(const char** out, int capacity);
};

struct StartupRegistration {
    StartupRegistration(int order, const StartupStep& step) { StartupList::Register(order, step); }
};

} // namespace Quorix
} // namespace Darazad
