#pragma once

namespace Darazad {
namespace Quorix {

// What the reactor asks of the layers above it without naming them: each
// layer installs its answers during static initialisation, before any pool
// exists, from the .cpp that implements them (ReactorHooks::Install below).
// An unset hook does nothing.
struct ReactorHooks {
    // Socket layer: `fd` is a listening socket of the status registry (its
    // registry trace lines are written at Warn).
    bool (*is_listening)(int fd) = nullptr;
    // Socket layer: called every round of the public pool's daemon.
    void (*daemon_round)() = nullptr;
    // Diagnostics: a new pool logs the build banner.
    void (*pool_banner)() = nullptr;
    // Diagnostics: the daemon attaches the console command; false to be
    // asked again at the next round (a few times).
    bool (*attach_console)() = nullptr;
    // R3: starts the remote runner (0, or -1) and stops it with its function
    // table (CNetThread::EnableR3, DisableR3).
    int (*r3_start)() = nullptr;
    void (*r3_exit)() = nullptr;

    static ReactorHooks& Get();
    // For a static initialiser: `ReactorHooks::Install([](ReactorHooks& h) { h.x = &fn; });`
    template <typename F>
    static bool Install(F&& fn) {
        fn(Get());
        return true;
    }
};

} // namespace Quorix
} // namespace Darazad
