// The test tree's SRT network camera (tests/network/SrtSender.cpp) running
// in a process of its own, calling a listener on 127.0.0.1. Its messages go
// to the test's standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::test {

class SrtSender {
 public:
  // Starts sending to `port` at once; `options` as the program takes them
  // ("--width", "1920", "--no-sei", ...).
  SrtSender(uint16_t port, const std::vector<std::string>& options = {});
  // Ends the sender if it still runs.
  ~SrtSender();
  SrtSender(const SrtSender&) = delete;
  SrtSender& operator=(const SrtSender&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit status once it ended within `bound` (128 + signal when killed);
  // nothing when it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds bound);
  // Ends it now (SIGKILL): the listener sees no orderly goodbye.
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tolvan::test
