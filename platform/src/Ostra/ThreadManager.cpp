/*
 * Maps the kernel ids of running threads to their names. CThread::entry registers each thread
 * before createThread returns to its caller, and its end guard removes the entry once the body has
 * finished. The names live in a separate table behind one mutex, and lookups hand out copies, so
 * callers hold no reference into it.
 */
#include <Darazad/Ostra/Thread.h>

#include <map>
#include <mutex>

namespace Darazad {
namespace Ostra {

namespace {

struct NameTable {
    std::mutex mutex;
    std::map<unsigned long, std::string> names;
};

NameTable& nameTable() {
    static auto* table = new NameTable; // threads may still end during static destruction
    return *table;
}

} // namespace

CThreadManager& CThreadManager::instance() {
    static CThreadManager manager;
    return manager;
}

bool CThreadManager::getThreadNameByID(unsigned long id, std::string& name) const {
    NameTable& table = nameTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.names.find(id);
    // For an unknown id `name` keeps its old value.
    if (it == table.names.end())
        return false;
    name = it->second;
    return true;
}

std::vector<unsigned long> CThreadManager::getThreadIDs() const {
    NameTable& table = nameTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // A snapshot in ascending order; a listed thread may end before the caller looks up its name.
    std::vector<unsigned long> ids;
    ids.reserve(table.names.size());
    for (const auto& entry : table.names)
        ids.push_back(entry.first);
    return ids;
}

// A kernel id is reused once its thread has ended: the newer name wins.
void CThreadManager::registerThread(unsigned long id, const std::string& name) {
    NameTable& table = nameTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.names[id] = name;
}

// Called by the ending thread itself, so its id cannot yet belong to a newer thread.
void CThreadManager::unregisterThread(unsigned long id) {
    NameTable& table = nameTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.names.erase(id);
}

} // namespace Ostra
} // namespace Darazad
