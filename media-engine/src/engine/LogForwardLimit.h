// The rate limit of the log lines forwarded to the app as "engine.log":
// the first 20 of each window of one second go, the rest are counted and
// their number is reported before the first line of a later window. It is
// applied on the logging thread, before anything is handed to the main
// loop, so a storm of warnings from streaming threads never piles up jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tolvan {

class LogForwardLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(1);
  static constexpr int32_t kLinesPerWindow = 20;

  struct Decision {
    bool forward = false;
    // Lines not forwarded in the window that has just ended; reported
    // before this line.
    int32_t droppedBefore = 0;
  };

  // The first window begins at `start`.
  explicit LogForwardLimit(Clock::time_point start = Clock::now()) : windowStart_(start) {}

  // Thread-safe; holds a lock for a few comparisons only.
  Decision admit(Clock::time_point now);

 private:
  std::mutex mutex_;
  Clock::time_point windowStart_;
  int32_t forwarded_ = 0;
  int32_t dropped_ = 0;
};

}  // namespace tolvan
