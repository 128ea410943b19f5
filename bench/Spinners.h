// Processes that keep the machine busy beside a benchmark's engine: each
// spins on a core until it is stopped.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace tolvan::bench {

inline std::vector<pid_t> spin(int count) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      std::atomic<unsigned long> n{0};
      for (;;) n.fetch_add(1, std::memory_order_relaxed);
    }
    if (child > 0) children.push_back(child);
  }
  return children;
}

inline void stop(const std::vector<pid_t>& children) {
  for (const pid_t child : children) kill(child, SIGKILL);
  for (const pid_t child : children) waitpid(child, nullptr, 0);
}

}  // namespace tolvan::bench
