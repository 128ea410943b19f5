// Process CPU per frame of a running pipeline, for the benchmarks that set
// an engine pipeline beside its floor.
#pragma once

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace tolvan::bench {

inline double processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Process CPU per counted frame over `measured` frames after `warmUp`,
// running the main context meanwhile; negative when frames stopped coming.
inline double cpuPerFrame(const std::atomic<int>& frames, int warmUp, int measured) {
  auto waitFor = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (frames.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  if (!waitFor(warmUp)) return -1;
  const int first = frames.load();
  const double before = processCpuNs();
  if (!waitFor(first + measured)) return -1;
  return (processCpuNs() - before) / (frames.load() - first);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace tolvan::bench
