// Records the log lines forwarded at WARNING and above while it exists.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"

namespace tolvan::test {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    Subsystem subsystem;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // How many lines carry exactly this level and message.
  int count(LogLevel level, const std::string& message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace tolvan::test
