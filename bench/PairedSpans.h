// What benchmarks that set an engine side beside its floor share: the CPU of
// this process over a span while the main context runs, and the alternating
// pairs with their medians.
#pragma once

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "FrameCpu.h"

namespace tolvan::bench {

// Runs the main context for `length`.
inline void runMainContextFor(std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// This process's CPU milliseconds per second over `length`, running the main
// context; `seconds` gets the span's real length.
inline double processCpuMsPerSecond(std::chrono::milliseconds length, double& seconds) {
  const double before = processCpuNs();
  const auto started = std::chrono::steady_clock::now();
  runMainContextFor(length);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return (processCpuNs() - before) / 1e6 / seconds;
}

struct PairedResult {
  double floor = 0;
  double engine = 0;
  double ratio = 0;
  bool done = false;
};

// What runPairs calls the two sides and how it orders them.
struct PairedSides {
  const char* engineName;  // the counter of the engine side's median
  const char* floorName;   // the counter of the floor's median
  bool floorFirst = false;  // each pair runs the floor first
  const char* failure = "pipeline failed";
};

// `pairs` times the engine side and the floor, one after the other (each a
// figure, negative on failure; a floor of zero is a failure too, as no ratio
// can come of it), so that a busy moment of the machine hits both; the
// second side of a pair is left out once the first failed. The medians and
// the median of the pairs' ratios go into the counters `sides` names (the
// ratio into "x_floor") and into `result`.
inline void runPairs(benchmark::State& state, int pairs, const std::function<double()>& engine,
                     const std::function<double()>& floor, const PairedSides& sides,
                     PairedResult& result) {
  std::vector<double> floors, engines, ratios;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      double e = -1, f = -1;
      if (sides.floorFirst) {
        f = floor();
        if (f > 0) e = engine();
      } else {
        e = engine();
        if (e >= 0) f = floor();
      }
      if (f <= 0 || e < 0) {
        state.SkipWithError(sides.failure);
        return;
      }
      floors.push_back(f);
      engines.push_back(e);
      ratios.push_back(e / f);
    }
  }
  result = {median(floors), median(engines), median(ratios), true};
  state.counters[sides.floorName] = result.floor;
  state.counters[sides.engineName] = result.engine;
  state.counters["x_floor"] = result.ratio;
}

}  // namespace tolvan::bench
