#pragma once

#include <Darazad/Ostra/OstraExport.h>

namespace Darazad {
namespace Ostra {

class OSTRA_EXPORT CFile {
public:
    // True when the file exists.
    static bool access(const char* path);
};

} // namespace Ostra
} // namespace Darazad
