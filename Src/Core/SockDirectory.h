#pragma once

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

// Which pools hold a registration of a descriptor: one bit per pool slot,
// process-wide. A close or a hold of a descriptor goes to those pools only,
// instead of asking every slot. A pool's bit for a descriptor is set and
// cleared under the write lock of the descriptor's part of that pool's
// socket table, so it is exact whenever that lock is free; a reader racing
// with a registration sees the pools as they were a moment before, as a walk
// over the slots would.
//
// Descriptors are not negative 31-bit numbers (the kernel's and the
// transport's); their bits live in pages made on first use and kept until
// the process ends (8 KiB per 1024 descriptors in use).
class SockDirectory {
public:
    // False when no room could be made for `fd`.
    static bool Add(int64_t fd, unsigned int slot);
    static void Drop(int64_t fd, unsigned int slot);
    // The pools of `fd` (bit n: slot n); 0 when none.
    static uint64_t Pools(int64_t fd);

    // fn(slot) for every pool that holds a registration of `fd`.
    template <typename F>
    static void ForEachPoolOf(int64_t fd, F&& fn) {
        for (uint64_t pools = Pools(fd); pools != 0; pools &= pools - 1)
            fn(static_cast<unsigned int>(__builtin_ctzll(pools)));
    }

private:
    static std::atomic<uint64_t>* cell(int64_t fd, bool make);
};

} // namespace Quorix
} // namespace Darazad
