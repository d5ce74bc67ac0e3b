#pragma once

#include <Darazad/Ostra/OstraExport.h>

namespace Darazad {
namespace Ostra {

/// File checks.
class OSTRA_EXPORT CFile {
public:
    /// @param path a file name.
    /// @return true when the file exists.
    static bool access(const char* path);
};

} // namespace Ostra
} // namespace Darazad
