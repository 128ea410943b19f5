#include "engine/LogForwardLimit.h"

namespace tolvan {

LogForwardLimit::Decision LogForwardLimit::admit(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now - windowStart_ < kWindow) {
    if (forwarded_++ >= kLinesPerWindow) {
      ++dropped_;
      return {};
    }
    return {true, 0};
  }
  // A new window starts with this line.
  Decision decision{true, dropped_};
  windowStart_ = now;
  forwarded_ = 1;
  dropped_ = 0;
  return decision;
}

}  // namespace tolvan
