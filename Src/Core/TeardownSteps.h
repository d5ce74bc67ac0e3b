#pragma once

namespace Darazad {
namespace Quorix {

// Shutdown steps of higher layers that keep process-wide state of their own
// (threads that call handlers back). A layer adds its step when it first
// builds that state; the library teardown runs every step while the pools
// still exist, newest first. Steps stay registered across restarts of the
// library, so each must do nothing when its state was not built again.
class TeardownSteps {
public:
    using Step = void (*)();

    // Adds `step` once; later calls with the same step do nothing.
    static void Add(Step step);
    // Runs the steps, newest first.
    static void RunAll();
};

} // namespace Quorix
} // namespace Darazad
