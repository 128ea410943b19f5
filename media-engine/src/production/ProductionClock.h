// Where the production engine reads the time. The engine runs on the real
// clocks; tests hand in their own to move time without waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace tolvan {

struct ProductionClock {
  // Steady-clock nanoseconds, the time base of the frame bridges' stamps;
  // empty: the steady clock itself.
  std::function<int64_t()> steadyNs;
};

}  // namespace tolvan
