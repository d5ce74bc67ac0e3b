#include <Quorix/R3.h>

#include "Core/ReactorHooks.h"
#include "R3/R3Levels.h"
#include "R3/R3Registry.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>

#include <new>

using Darazad::Ostra::CGuard;
using Darazad::Ostra::CMutex;
using Darazad::Quorix::R3Entry;
using Darazad::Quorix::TFuncBox;

namespace {

// Registrations may come from any thread, and already during static
// initialisation, so the lock is made on first use and never destroyed.
CMutex& registryMutex() {
    static CMutex* m = new CMutex;
    return *m;
}

TFuncBox* s_func_box = nullptr; // created on first registration

// The library's own entries are in place as soon as it is loaded.
struct LoadTimeEntries {
    LoadTimeEntries() { Darazad::Quorix::RegisterR3LevelEntries(); }
} s_load_time_entries;

} // namespace

bool Darazad::Quorix::FindR3Entry(const char* name, R3Entry& entry) {
    if (name == nullptr)
        return false;
    CGuard guard(registryMutex());
    const R3Entry* found = s_func_box ? s_func_box->Find(name) : nullptr;
    if (found == nullptr)
        return false;
    entry = *found;
    return true;
}

int R3Register(void* func, const char* name, const char* help) {
    CGuard guard(registryMutex());
    if (s_func_box == nullptr) {
        s_func_box = new (std::nothrow) TFuncBox;
        if (s_func_box == nullptr) {
            OSTRA_LOG(Darazad::Ostra::LOG_ERROR, "create func box failed!\n");
            return -1;
        }
    }
    return s_func_box->Register(func, name, help);
}

int R3ServerStart(unsigned short, const char*, bool) {
    OSTRA_LOG(Darazad::Ostra::LOG_INFO, "R3 has been disable.\n");
    return -1;
}

int R3ServerExit() {
    CGuard guard(registryMutex());
    delete s_func_box;
    s_func_box = nullptr;
    return 0;
}

void R3Printf(const char*, ...) {}

namespace {

// CNetThread::EnableR3 and DisableR3 start and stop the server through these.
const bool kHooks = Darazad::Quorix::ReactorHooks::Install([](Darazad::Quorix::ReactorHooks& h) {
    h.r3_start = [] { return R3ServerStart(0, nullptr, false); };
    h.r3_exit = [] { R3ServerExit(); };
});

} // namespace
