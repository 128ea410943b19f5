// Where the production engine reads the time. The engine runs on the real
// clocks; tests hand in their own to move time without waiting.
#pragma once

#include <cstdint>
#include <functional>

#include "core/TimedActions.h"

namespace tolvan {

struct ProductionClock {
  // Steady-clock nanoseconds, the time base of the frame bridges' stamps;
  // empty: the steady clock itself.
  std::function<int64_t()> steadyNs;
  // Wall-clock milliseconds since the Unix epoch, what a take's time is
  // compared with; empty: epochMsNow.
  std::function<double()> epochMs;
  // Runs the job no earlier than the wall-clock time, off the main loop;
  // the job only posts itself to the main loop. Empty: runAtEpochMs.
  std::function<TimedActionId(double epochMs, std::function<void()> job)> runAt;
  // Takes a job of runAt back before it runs. Empty: cancelTimedAction.
  std::function<void(TimedActionId)> cancel;
};

}  // namespace tolvan
