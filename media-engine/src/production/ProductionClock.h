// The clocks the production engine times fades and scheduled takes by.
// The engine runs on the real ones; tests hand in their own to move time
// without waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace tolvan {

struct ProductionClock {
  // The steady clock in nanoseconds.
  std::function<int64_t()> steadyNs;
  // The wall clock in milliseconds since the Unix epoch.
  std::function<double()> epochMs;
  // Runs the job no earlier than the wall-clock time, off the main loop;
  // the job only posts itself to the main loop.
  std::function<void(double epochMs, std::function<void()> job)> runAt;

  // The steady clock, epochMsNow and runAtEpochMs.
  static ProductionClock real();
};

}  // namespace tolvan
