#include "core/ProcessMetricsSampler.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvan {
namespace {

TEST(ProcessMetricsSampler, CpuShareOfTheWholeMachineWithOneDecimal) {
  struct Case {
    double cpuSeconds, elapsed;
    uint32_t cpus;
    Json expected;
  } cases[] = {
      {0.04, 1.0, 8, 0.5},    // an idle engine on an 8-thread machine
      {0.0, 1.0, 8, 0.0},
      {2.0, 1.0, 2, 100.0},   // every hardware thread busy
      {0.00125, 1.0, 1, 0.1}, // a half rounds away from zero
      {0.1, 0.0, 4, nullptr}, // a clock that did not advance
      {0.1, -1.0, 4, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessMetricsSampler::cpuPercent(c.cpuSeconds, c.elapsed, c.cpus), c.expected)
        << c.cpuSeconds << " " << c.elapsed << " " << c.cpus;
  }
}

TEST(ProcessMetricsSampler, FirstSampleIsNullThenMeasuresTheInterval) {
  ProcessMetricsSampler sampler;
  const Json first = sampler.sample();
  EXPECT_TRUE(first["cpuPercent"].is_null());
  EXPECT_EQ(first.size(), 6u);
  // Burn some CPU so the second sample has something to measure.
  volatile double x = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  const Json second = sampler.sample();
  ASSERT_TRUE(second["cpuPercent"].is_number());
  EXPECT_GT(second["cpuPercent"].get<double>(), 0.0);
  EXPECT_LE(second["cpuPercent"].get<double>(), 100.0);
}

}  // namespace
}  // namespace tolvan
