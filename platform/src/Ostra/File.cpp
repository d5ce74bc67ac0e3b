/*
 * Tells whether a path exists, without testing permissions on the file itself.
 */
#include <Darazad/Ostra/File.h>

#include <unistd.h>

namespace Darazad {
namespace Ostra {

bool CFile::access(const char* path) { return path != nullptr && ::access(path, F_OK) == 0; }

} // namespace Ostra
} // namespace Darazad
