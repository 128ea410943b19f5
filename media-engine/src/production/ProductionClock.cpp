/*
 * Hands over the real clocks; cancel is left empty, and the engine's constructor puts
 * cancelTimedAction in its place.
 */
#include "production/ProductionClock.h"

#include <utility>

#include "core/TimedActions.h"
#include "production/ProductionInternal.h"

namespace tolvan {

ProductionClock ProductionClock::real() {
  return {production_detail::steadyNowNs, epochMsNow,
          [](double epochMs, std::function<void()> job) { runAtEpochMs(epochMs, std::move(job)); }};
}

}  // namespace tolvan
