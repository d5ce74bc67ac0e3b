// The R3 registry under names from outside: registrations and lookups in any
// order, with the registry released in between.
#include "FuzzSupport.h"

#include "R3/R3Registry.h"

#include <Quorix/R3.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>

using namespace Darazad::Quorix;
using QuorixFuzz::broken;

namespace {

void entryA() {}
void entryB() {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorixFuzz::quietLogs();
    FuzzedDataProvider in(data, size);
    R3ServerExit(); // start empty: what the library registered at load is not ours to check
    std::deque<std::string> names; // the registry keeps pointers to them
    std::map<std::string, void*> expected;
    // Each registration looks the name up among all entries: a bounded
    // number of operations keeps the runs fast (the full table is a unit
    // test's business).
    for (int ops = 0; ops < 128 && in.remaining_bytes() > 0; ++ops) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        std::string name = in.ConsumeRandomLengthString(64);
        const std::string key = name.c_str(); // as far as the registry sees it
        if (op % 4 == 3) {
            if (R3ServerExit() != 0)
                broken("R3ServerExit failed", name);
            expected.clear();
            continue;
        }
        if (op % 4 == 2) {
            R3Entry entry{};
            const bool found = FindR3Entry(key.c_str(), entry);
            auto it = expected.find(key);
            if (found != (it != expected.end()) || (found && entry.func != it->second))
                broken("lookup disagrees with the registrations", name);
            continue;
        }
        names.push_back(std::move(name));
        void* func = reinterpret_cast<void*>(op % 4 == 0 ? entryA : entryB);
        const int r = R3Register(func, names.back().c_str(), names.back().c_str());
        const bool fresh = expected.count(key) == 0 && expected.size() < static_cast<size_t>(TFuncBox::CAPACITY);
        if ((r == 0) != fresh)
            broken("registration result unexpected", names.back());
        if (r == 0)
            expected[key] = func;
    }
    R3ServerExit();
    return 0;
}
