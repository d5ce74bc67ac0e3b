#pragma once

#include <cstddef>
#include <string>

namespace Darazad {
namespace Ostra {

// Applies a CThread priority (1 low, 64 normal, 127 high) and policy (0
// time-sharing, 1 round-robin) to the calling thread. What the process is not
// permitted to do is left out: the thread then keeps its normal priority and
// `refusal` says what was refused; empty when everything was applied.
void applyThreadScheduling(int priority, int policy, std::string& refusal);

// Stack size to ask for: 0 keeps the system default, anything else is raised
// to a floor the thread start-up itself needs and rounded to whole pages.
size_t threadStackSize(int stack);

} // namespace Ostra
} // namespace Darazad
