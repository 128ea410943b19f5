/*
 * Measures this process's CPU use as the difference between consecutive samples. Each sample
 * stores its CPU time and clock reading for the next one, so the percentage covers the span
 * between two calls and the first call reports null. Fields with no source here stay null.
 */
#include "core/ProcessMetricsSampler.h"

#include <chrono>
#include <cmath>
#include <sys/resource.h>
#include <thread>

namespace tolvan {

struct ProcessMetricsSampler::State {
  double previousCpuSeconds = 0;
  int64_t previousSampleTime = 0;
  bool hasPrevious = false;
  uint32_t cpuCount = 1;
};

ProcessMetricsSampler::ProcessMetricsSampler() : state_(std::make_unique<State>()) {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0, which would make the divisor in cpuPercent zero.
  state_->cpuCount = n > 1 ? n : 1;
}

ProcessMetricsSampler::~ProcessMetricsSampler() = default;

// 100 means every core busy: 0.5 CPU seconds in 2 s on 4 cores is 0.0625, scaled to 62.5, rounded
// to 63 and returned as 6.3.
Json ProcessMetricsSampler::cpuPercent(double cpuSeconds, double elapsedSeconds,
                                       uint32_t cpuCount) {
  // Written as a negation so that NaN is refused along with zero and negative spans.
  if (!(elapsedSeconds > 0)) return nullptr;
  // Nearest tenth of a percent, halves away from zero (std::round).
  return std::round(cpuSeconds / (elapsedSeconds * cpuCount) * 1000.0) / 10.0;
}

Json ProcessMetricsSampler::sample() {
  Json record = {
      {"cpuPercent", nullptr},
      {"systemCpuPercent", nullptr},
      {"workingSetBytes", nullptr},
      {"gpu", nullptr},
      {"gpuNote", "Per-process GPU utilization is not available on this platform"},
      {"powerThrottling", "not applicable"},
  };
  rusage usage{};
  // Returning here leaves the stored sample untouched, so the next successful call measures across
  // the gap.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return record;
  const double cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec) / 1e6 +
                            static_cast<double>(usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  State& s = *state_;
  if (s.hasPrevious) {
    const double elapsed = static_cast<double>(now - s.previousSampleTime) / 1e9;
    record["cpuPercent"] = cpuPercent(cpuSeconds - s.previousCpuSeconds, elapsed, s.cpuCount);
  }
  s.previousCpuSeconds = cpuSeconds;
  s.previousSampleTime = now;
  s.hasPrevious = true;
  return record;
}

}  // namespace tolvan
