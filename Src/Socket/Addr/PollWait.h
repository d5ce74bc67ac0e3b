#pragma once

#include <functional>

namespace Darazad {
namespace Quorix {

// The callers' side of the resolver and the reachability filter: asks
// `poll` every 10 ms until it reports (> 0 done, < 0 failed) or `timeout_ms`
// (0: no limit) has passed since the first poll; then `on_timeout` runs and
// the result is false.
bool pollEvery10ms(const std::function<int()>& poll, unsigned long long timeout_ms,
                   const std::function<void()>& on_timeout);

} // namespace Quorix
} // namespace Darazad
