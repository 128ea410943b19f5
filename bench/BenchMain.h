// The main() of a benchmark binary: GStreamer started the way the benchmark
// needs it, the registered benchmarks run, then the benchmark's own summary
// of its figures beside their floors and goals.
//
//   int main(int argc, char** argv) {
//     return tolvan::bench::runBenchmarks(argc, argv, {.summary = printSummary});
//   }
#pragma once

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/Log.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan::bench {

// How a benchmark's process starts GStreamer.
enum class GstStart {
  kEngineRuntime,  // as the engine starts it: its log bridge, platform and registry set-up
  kPlainInit,      // gst_init alone
  kNone,           // the benchmarks use no GStreamer
};

struct BenchMain {
  GstStart gst = GstStart::kEngineRuntime;
  // The engine's own log kept to warnings.
  bool quietLog = false;
  // Runs once GStreamer is up, before the benchmarks; false ends the process
  // with status 1 (it says why itself).
  std::function<bool()> prepare{};
  // Reports the runs in place of the console's reporter, when set.
  benchmark::BenchmarkReporter* reporter = nullptr;
  // Runs after the benchmarks: the summary of their figures.
  std::function<void()> summary{};
};

// The process's GStreamer runtime, started by runBenchmarks with
// GstStart::kEngineRuntime.
inline GStreamerRuntime& benchRuntime() {
  static GStreamerRuntime gstreamer;
  return gstreamer;
}

// Starts GStreamer as `how` says and runs the registered benchmarks; the
// process status.
inline int runBenchmarks(int argc, char** argv, const BenchMain& how = {}) {
  if (how.quietLog) log::setLevel(LogLevel::WARNING);
  if (how.gst == GstStart::kEngineRuntime) {
    std::string error;
    if (!benchRuntime().initialize(&argc, &argv, error)) {
      std::fprintf(stderr, "GStreamer did not start: %s\n", error.c_str());
      return 1;
    }
  } else if (how.gst == GstStart::kPlainInit) {
    gst_init(&argc, &argv);
  }
  if (how.prepare && !how.prepare()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(how.reporter);
  benchmark::Shutdown();
  if (how.summary) how.summary();
  return 0;
}

}  // namespace tolvan::bench
