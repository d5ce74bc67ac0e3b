#pragma once

namespace Darazad {
namespace Quorix {

// One step of a short wait for another processor (a pause hint on x86).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

} // namespace Quorix
} // namespace Darazad
