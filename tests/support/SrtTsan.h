#pragma once

// Include in exactly one source of a test program that makes transport
// connections. libsrt is not built for ThreadSanitizer, so the sanitizer
// sees its mutexes but not its atomics: it reports races between libsrt's
// own threads (a mutex destroyed after another thread used it) and lock
// orders among libsrt's own mutexes (listener, receive queue, garbage
// collector), with none of our memory or locks involved. Reports with libsrt
// frames are left out; our code shares no memory with it but the buffers
// handed to its calls.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libsrt.so\n"
           "deadlock:libsrt.so\n";
}
#endif
