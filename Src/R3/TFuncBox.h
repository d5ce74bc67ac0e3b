#pragma once

namespace Darazad {
namespace Quorix {

// One named diagnostic function. The texts belong to whoever registered them.
struct R3Entry {
    void* func;
    const char* name;
    const char* help;
};

// Fixed-size table of uniquely named diagnostic functions. Not locked itself;
// the process-wide instance is guarded by its owner.
class TFuncBox {
public:
    static constexpr int CAPACITY = 1024;

    // 0, or -1 for a null func or name, a full table or a name already present.
    int Register(void* func, const char* name, const char* help);
    // The entry named `name` (whole-string byte comparison), or nullptr.
    const R3Entry* Find(const char* name) const;
    int Count() const { return m_count; }

private:
    int m_count = 0;
    R3Entry m_entries[CAPACITY];
};

} // namespace Quorix
} // namespace Darazad
