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
#include <thread>
#include <vector>

#include "composition/CompositionBackend.h"
#include "gst/GStreamerRuntime.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "surface/VideoSurfaceManager.h"
#include "FrameCpu.h"

namespace {

constexpr int kPairs = 5;
constexpr auto kWarmUp = std::chrono::milliseconds(1000);
constexpr auto kSpan = std::chrono::milliseconds(4000);

tolvan::GStreamerRuntime& runtime() {
  static tolvan::GStreamerRuntime gstreamer;
  return gstreamer;
}

// Runs the main context for `length`.
void runFor(std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Input {
  std::shared_ptr<tolvan::FrameBridge> bridge = std::make_shared<tolvan::FrameBridge>();
  std::unique_ptr<tolvan::InputPipeline> pipeline;
};

bool start(Input& input, const std::string& id, tolvan::InputSource source,
           tolvan::VideoSurfaceManager& surfaces) {
  input.pipeline = std::make_unique<tolvan::InputPipeline>(
      id, std::move(source), *tolvan::findCompositionBackend("cpu"), runtime(), surfaces,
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
  runFor(kWarmUp);
  const uint64_t mirrorFrames = m.bridge->frames.load();
  const double before = tolvan::bench::processCpuNs();
  const auto started = std::chrono::steady_clock::now();
  runFor(kSpan);
  const double cpuMs = (tolvan::bench::processCpuNs() - before) / 1e6;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool flowing = !mirrored || m.bridge->frames.load() > mirrorFrames + 30;
  if (m.pipeline) m.pipeline->stop("done");
  a.pipeline->stop("done");
  return flowing ? cpuMs / seconds : -1;
}

using tolvan::bench::median;

struct Result {
  double floorMs = 0;
  double mirrorMs = 0;
  double ratio = 0;
  bool done = false;
} g_result;

void MirrorInput(benchmark::State& state) {
  std::vector<double> floors, mirrors, ratios;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      const double floor = run(false);
      const double mirror = floor < 0 ? -1 : run(true);
      if (floor < 0 || mirror < 0) {
        state.SkipWithError("pipeline failed");
        return;
      }
      floors.push_back(floor);
      mirrors.push_back(mirror);
      ratios.push_back(mirror / floor);
    }
  }
  g_result = {median(floors), median(mirrors), median(ratios), true};
  state.counters["floor_cpu_ms_per_s"] = g_result.floorMs;
  state.counters["mirror_cpu_ms_per_s"] = g_result.mirrorMs;
  state.counters["x_floor"] = g_result.ratio;
}

BENCHMARK(MirrorInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (!runtime().initialize(&argc, &argv, error)) {
    std::fprintf(stderr, "GStreamer: %s\n", error.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_result.done) {
    std::printf("MirrorInput: a 1920x1080 30 fps test signal with its mirror %.1f CPU ms/s beside "
                "the test signal alone %.1f CPU ms/s: %.3fx (median of %d pairs; goal at most "
                "1.10x)\n",
                g_result.mirrorMs, g_result.floorMs, g_result.ratio, kPairs);
  }
  return 0;
}
