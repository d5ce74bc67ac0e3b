#pragma once

#include <string>
#include <vector>

namespace QuorixTest {

// What the process holds right now, from /proc: thread names (as the kernel
// keeps them, cut to 15 characters) and open descriptors.
std::vector<std::string> threadNames();
std::vector<int> openDescriptors();

} // namespace QuorixTest
