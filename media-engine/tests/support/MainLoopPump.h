// Runs GLib's default main context, where the engine's main-loop work lives,
// until a condition holds or a generous bound passes.
#pragma once

#include <chrono>
#include <functional>

namespace tolvan::test {

// True when `condition` held before `bound` passed.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace tolvan::test
