// The engine process's share of the machine's CPU, sampled each second on the
// main loop and sent as engine.metrics.
#pragma once

#include <cstdint>
#include <memory>

#include "core/Json.h"

namespace tolvan {

class ProcessMetricsSampler {
 public:
  ProcessMetricsSampler();
  ~ProcessMetricsSampler();
  ProcessMetricsSampler(const ProcessMetricsSampler&) = delete;
  ProcessMetricsSampler& operator=(const ProcessMetricsSampler&) = delete;

  // The six-key record; "cpuPercent" covers the time since the previous
  // sample and is null on the first one.
  Json sample();

  // The rounding of a CPU share to one decimal, exposed for its own tests.
  static Json cpuPercent(double cpuSeconds, double elapsedSeconds, uint32_t cpuCount);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvan
