// The main() of a benchmark that runs GStreamer: GStreamer started, the
// engine's own log kept to warnings, then the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "core/Log.h"

namespace tolvan::bench {

inline int runGstBenchmarks(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  log::setLevel(LogLevel::WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tolvan::bench
