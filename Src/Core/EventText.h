#pragma once

#include <string>

namespace Darazad {
namespace Quorix {

// "3|Read|Write|" style texts of a registration mask and of ready bits, at
// most 127 characters.
std::string MaskText(unsigned int mask);
std::string ReventsText(unsigned int revents);

} // namespace Quorix
} // namespace Darazad
