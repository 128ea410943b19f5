#include "production/SlowdownLog.h"

namespace tolvan {

SlowdownLog::SlowdownLog(double threshold, Sink sink)
    : threshold_(threshold), sink_(std::move(sink)) {}

void SlowdownLog::close(const std::string&) {
  // Nothing is measured yet, so no slowdown is ever open.
}

}  // namespace tolvan
