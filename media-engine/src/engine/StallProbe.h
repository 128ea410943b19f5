// A test seam: with TOLVAN_ENGINE_TEST_STALL_PROBE_MS set to an interval, a
// timer of that interval on the main loop logs (INFO, ENGINE) "Main loop
// stalled for N ms" whenever it comes N >= 10 ms later than due, so that
// tests of the engine binary can see how long the main loop was held.
#pragma once

#include <glib.h>

#include <chrono>
#include <memory>

namespace tolvan {

class StallProbe {
 public:
  // Null when the variable is unset.
  static std::unique_ptr<StallProbe> fromEnvironment();

  explicit StallProbe(std::chrono::milliseconds interval);
  ~StallProbe();  // removes the timer; on the main loop
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

 private:
  static gboolean onTick(gpointer self);

  const std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
  guint source_ = 0;
};

}  // namespace tolvan
