/*
 * Collects forwarded log lines through a sink that holds a pointer to this object. Constructor and
 * destructor set and clear that sink, and one mutex guards the lines between the sink and the
 * readers.
 */
#include "support/LogCapture.h"

namespace tolvan::test {

LogCapture::LogCapture() {
  log::setForwardSink([this](LogLevel level, Subsystem subsystem, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, subsystem, std::move(message)});
  });
}

LogCapture::~LogCapture() { log::setForwardSink(nullptr); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::count(LogLevel level, const std::string& message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& line : lines_) {
    if (line.level == level && line.message == message) ++n;
  }
  return n;
}

}  // namespace tolvan::test
