// Process CPU of a 1920x1080 30 fps test signal with a mirror of it (a
// virtual input repeating its source frames through its own pipeline and
// processing chain), beside the test signal alone (the floor), both input
// pipelines with their hand-offs into frame bridges as production runs them.
// Goal: at most 1.1x.
//
// Each side runs for a fixed span; the figures are CPU milliseconds per
// second. Floor and mirror alternate five times; the summary gives the
// medians and the median of the five ratios.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "composition/CompositionBackend.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "surface/VideoSurfaceManager.h"
#include "BenchMain.h"
#include "PairedSpans.h"

namespace {

constexpr int kPairs = 5;
constexpr auto kWarmUp = std::chrono::milliseconds(1000);
constexpr auto kSpan = std::chrono::milliseconds(4000);

using tolvan::bench::benchRuntime;

struct Input {
  std::shared_ptr<tolvan::FrameBridge> bridge = std::make_shared<tolvan::FrameBridge>();
  std::unique_ptr<tolvan::InputPipeline> pipeline;
};

bool start(Input& input, const std::string& id, tolvan::InputSource source,
           tolvan::VideoSurfaceManager& surfaces) {
  input.pipeline = std::make_unique<tolvan::InputPipeline>(
      id, std::move(source), *tolvan::findCompositionBackend("cpu"), benchRuntime(), surfaces,
      input.bridge, nullptr);
  tolvan::PipelineError error;
  if (input.pipeline->start({}, {}, error)) return true;
  std::fprintf(stderr, "%s: %s\n", id.c_str(), error.message.c_str());
  return false;
}

// CPU milliseconds per second of the test signal, with a mirror of it when
// `mirrored`; negative when a pipeline failed or the mirror got no frames.
double run(bool mirrored) {
  tolvan::VideoSurfaceManager surfaces;
  tolvan::InputSource signal;
  signal.kind = tolvan::InputSource::kTestSignal;
  signal.testSignal.pattern = "ball";
  signal.sourceMode = {"NV12", false, 1920, 1080, 30, 1};
  Input a;
  Input m;
  if (!start(a, "a", signal, surfaces)) return -1;
  if (mirrored) {
    tolvan::InputSource mirror;
    mirror.kind = tolvan::InputSource::kMirror;
    mirror.mirrorSourceId = "a";
    mirror.mirrorTap = a.bridge->sourceTap;
    if (!start(m, "m", mirror, surfaces)) return -1;
  }
  tolvan::bench::runMainContextFor(kWarmUp);
  const uint64_t mirrorFrames = m.bridge->frames.load();
  double seconds = 0;
  const double cpu = tolvan::bench::processCpuMsPerSecond(kSpan, seconds);
  const bool flowing = !mirrored || m.bridge->frames.load() > mirrorFrames + 30;
  if (m.pipeline) m.pipeline->stop("done");
  a.pipeline->stop("done");
  return flowing ? cpu : -1;
}

tolvan::bench::PairedResult g_result;

void MirrorInput(benchmark::State& state) {
  tolvan::bench::runPairs(
      state, kPairs, [] { return run(true); }, [] { return run(false); },
      {.engineName = "mirror_cpu_ms_per_s", .floorName = "floor_cpu_ms_per_s"}, g_result);
}

BENCHMARK(MirrorInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    if (!g_result.done) return;
    std::printf("MirrorInput: a 1920x1080 30 fps test signal with its mirror %.1f CPU ms/s beside "
                "the test signal alone %.1f CPU ms/s: %.3fx (median of %d pairs; goal at most "
                "1.10x)\n",
                g_result.engine, g_result.floor, g_result.ratio, kPairs);
  };
  return tolvan::bench::runBenchmarks(argc, argv, {.summary = summary});
}
