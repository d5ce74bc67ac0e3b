/*
 * An append-only table searched from the front; Register relies on Find to refuse repeated names.
 * Only pointers are stored, so the texts must outlive the table.
 */
#include "R3/TFuncBox.h"

#include <Darazad/Ostra/Log.h>

#include <cstring>

namespace Darazad {
namespace Quorix {

int TFuncBox::Register(void* func, const char* name, const char* help) {
    if (func == nullptr || name == nullptr)
        return -1;
    // Checked before the name, so with 1024 entries even a repeated name is reported as a full
    // table.
    if (m_count >= CAPACITY) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p CR3Daemon::Register func box full!\n", static_cast<void*>(this));
        return -1;
    }
    if (Find(name) != nullptr) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p TFuncBox::Register already exist!\n", static_cast<void*>(this));
        return -1;
    }
    m_entries[m_count++] = R3Entry{func, name, help};
    return 0;
}

const R3Entry* TFuncBox::Find(const char* name) const {
    // Slots from m_count on are not filled yet and must not be read.
    for (int i = 0; i < m_count; ++i) {
        if (std::strcmp(m_entries[i].name, name) == 0)
            return &m_entries[i];
    }
    return nullptr;
}

} // namespace Quorix
} // namespace Darazad
