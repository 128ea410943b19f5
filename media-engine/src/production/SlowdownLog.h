// Plain-English report lines about periods in which Program fell short of
// its frame rate.
#pragma once

#include <functional>
#include <string>

namespace tolvan {

class SlowdownLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  SlowdownLog(double threshold, Sink sink);

  // Ends an open slowdown, with the reason production stopped.
  void close(const std::string& reason);

  double threshold() const { return threshold_; }

 private:
  double threshold_;
  Sink sink_;
};

}  // namespace tolvan
