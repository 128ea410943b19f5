// Runs GLib's default main context, where the engine's main-loop work lives,
// until a condition holds or a generous bound passes.
#pragma once

#include <chrono>
#include <functional>

#include "support/SanitizerSlowdown.h"

namespace tolvan::test {

// True when `condition` held before `bound` passed. The default bound is for
// waits on an event, so a sanitized build gets it that many times over; a
// bound given is kept as it is (a wait that must see nothing in it may not
// grow).
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(10 * kSanitizerSlowdown));

// Runs the main context until no pipeline teardown is still on its way (or
// `bound` passes) and what the teardowns posted back has run, so that a
// test's harness leaves nothing behind that would call into it once gone.
bool settleTeardowns(std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace tolvan::test
