// Quorix live relay: takes live MPEG-TS streams (named ones pushed over
// SRT; the stream "live" pushed over TCP or SRT, received over UDP, played
// from a file, or made up by a built-in test source) and serves each to any
// number of clients over HTTP (GET /NAME.ts), HTTPS, raw TCP and SRT, one
// media buffer per stream. Try:
//
//   live_relay &
//   ffplay http://127.0.0.1:8080/live.ts
//
// "stats", "qrx ..." and "help" are read from standard input; its end does
// not stop the relay (unless --quit-on-eof), "quit", SIGINT, SIGTERM or
// --duration do.
#include "Options.h"
#include "Relay.h"
#include "Say.h"

#include <Quorix/CNetThread.h>

#include <Darazad/Component/Console.h>
#include <Darazad/Ostra/Log.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>

using namespace LiveRelay;

namespace {

std::atomic<bool> g_quit{false};
std::atomic<bool> g_eof{false};

// The relay as the console thread sees it; null once it is being stopped.
std::mutex g_relayLock;
Relay* g_relay = nullptr;

void raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void registerStats(Darazad::Component::IConsole* console) {
    console->registerCmd(
        [](int, char**) {
            std::lock_guard<std::mutex> l(g_relayLock);
            if (g_relay)
                say("stats: %s", g_relay->stats().c_str());
            return 0;
        },
        "stats", "clients, bytes out, drops, and per stream its input, clients and buffer");
    // The pool's daemon registers "qrx" as it starts; wait for it so the
    // first line typed finds it.
    for (int i = 0; i < 1000 && !console->hasCmd("qrx"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Runs the operator's commands; "quit" stops the relay, the end of input
// only with --quit-on-eof.
void readCommands(Darazad::Component::IConsole* console) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit" || line == "exit") {
            g_quit = true;
            return;
        }
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            console->runLine(line.c_str());
    }
    g_eof = true;
}

// Until a signal, "quit", the end of input (if asked) or the duration;
// SIGHUP rereads the key files.
void waitForStop(const Options& o, Relay& relay) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.duration);
    for (;;) {
        timespec tick{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&stop, nullptr, &tick);
        if (sig == SIGHUP) {
            relay.reloadKeys();
            continue;
        }
        if (sig > 0) {
            say("signal %d: stopping", sig);
            return;
        }
        if (g_quit) {
            say("quit: stopping");
            return;
        }
        if (g_eof && o.quitOnEof) {
            say("end of input: stopping");
            return;
        }
        if (o.duration > 0 && std::chrono::steady_clock::now() >= end) {
            say("%.1f s passed: stopping", o.duration);
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    Options opts;
    std::string error;
    bool help = false;
    if (!parseOptions(argc, argv, opts, error, help)) {
        std::fprintf(stderr, "live_relay: %s\nusage: %s [options] (%s --help lists them)\n", error.c_str(), argv[0],
                     argv[0]);
        return 2;
    }
    if (help) {
        printUsage(argv[0]);
        return 0;
    }
    // Signals are taken by the main thread alone: blocked before any other
    // thread starts, so every thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // standard output may be a pipe that closes
    raiseDescriptorLimit();
    Darazad::Ostra::setLogLevel(opts.logLevel);
    setSayLevel(opts.logLevel);

    const unsigned int threads = opts.threads ? (0x80000000u | opts.threads) : 2;
    if (Darazad::Quorix::CNetThread::CreateThreadPool(threads, opts.needsFileThreads()) != 0) {
        sayError("cannot start the thread pool");
        return 1;
    }
    auto* relay = new Relay(opts);
    const bool started = relay->start();
    int status = 0;
    if (started) {
        Darazad::Component::IConsole* console = Darazad::Component::getLocalConsole();
        {
            std::lock_guard<std::mutex> l(g_relayLock);
            g_relay = relay;
        }
        registerStats(console);
        // The "qrx" command prints at its own level (Info); below it the
        // operator would see nothing.
        if (opts.logLevel < Darazad::Ostra::LOG_INFO)
            console->runLine(("qrx -log " + std::to_string(opts.logLevel)).c_str());
        say("commands: stats, qrx -h, help, quit");
        // Blocked on standard input most of its life; it ends with the
        // process.
        std::thread(readCommands, console).detach();
        waitForStop(opts, *relay);
        {
            std::lock_guard<std::mutex> l(g_relayLock);
            g_relay = nullptr;
            say("stats: %s", relay->stats().c_str());
        }
        console->unregisterCmd("stats");
    } else {
        status = 1;
    }
    relay->stop();
    Darazad::Quorix::CNetThread::DestroyThreadPool();
    delete relay;
    if (started)
        say("stopped");
    return status;
}
