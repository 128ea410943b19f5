// What benchmarks that set an engine side beside its floor for fixed spans
// share: the CPU of this process over a span while the main context runs,
// the alternating pairs with their medians, and a main() that starts
// GStreamer and the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gst/GStreamerRuntime.h"
#include "FrameCpu.h"

namespace tolvan::bench {

// The process's GStreamer runtime, started by runBenchmarks.
inline GStreamerRuntime& benchRuntime() {
  static GStreamerRuntime gstreamer;
  return gstreamer;
}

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

// `pairs` times the engine side, then the floor (each a figure, negative on
// failure), so that a busy moment of the machine hits both; the medians and
// the median of the pairs' ratios go into the counters named `floorName` and
// `engineName` and into `result`.
inline void runPairs(benchmark::State& state, int pairs, const std::function<double()>& engine,
                     const std::function<double()>& floor, const char* engineName,
                     const char* floorName, PairedResult& result) {
  std::vector<double> floors, engines, ratios;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      const double e = engine();
      const double f = e < 0 ? -1 : floor();
      if (f < 0 || e < 0) {
        state.SkipWithError("pipeline failed");
        return;
      }
      floors.push_back(f);
      engines.push_back(e);
      ratios.push_back(e / f);
    }
  }
  result = {median(floors), median(engines), median(ratios), true};
  state.counters[floorName] = result.floor;
  state.counters[engineName] = result.engine;
  state.counters["x_floor"] = result.ratio;
}

// Starts GStreamer and runs the registered benchmarks; the process status.
inline int runBenchmarks(int argc, char** argv) {
  std::string error;
  if (!benchRuntime().initialize(&argc, &argv, error)) {
    std::fprintf(stderr, "GStreamer: %s\n", error.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tolvan::bench
