/*
 * Scans the engine's log messages for the stall prefix and keeps the largest figure that follows
 * it.
 */
#include "support/StallReports.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tolvan::test {

int64_t longestStall(const EngineProcess& engine, size_t from) {
  const std::vector<Json> lines = engine.logLines();
  const std::string prefix = "Main loop stalled for ";
  int64_t longest = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string message = lines[i].value("message", "");
    if (message.rfind(prefix, 0) == 0) {
      // stoll stops at the first non-digit: "120 ms" gives 120.
      longest = std::max<int64_t>(longest, std::stoll(message.substr(prefix.size())));
    }
  }
  return longest;
}

}  // namespace tolvan::test
