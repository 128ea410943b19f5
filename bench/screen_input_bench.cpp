// Process CPU of a screen input capturing a 1920x1080 Xvfb display at
// 30 fps (the head, the idle processing chain and the hand-off into a frame
// bridge, as production runs it on the "cpu" backend), beside the floor
// measured in the same run:
//
//   gst-launch-1.0 ximagesrc use-damage=false ! video/x-raw,framerate=30/1 ! videoconvert ! video/x-raw,format=I420 ! fakesink
//
// Goal: at most 1.1x. Each side runs for a fixed span; the figures are CPU
// milliseconds per second (the X server's own work is in neither). Floor and
// input alternate five times; the summary gives the medians and the median
// of the five ratios.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "composition/CompositionBackend.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "support/XvfbDisplay.h"
#include "surface/VideoSurfaceManager.h"
#include "BenchMain.h"
#include "FloorProcess.h"
#include "PairedSpans.h"

namespace {

constexpr int kPairs = 5;
constexpr auto kWarmUp = std::chrono::milliseconds(1000);
constexpr auto kSpan = std::chrono::milliseconds(4000);

using tolvan::bench::benchRuntime;

// CPU milliseconds per second of the screen input; negative when it failed
// or delivered too few frames.
double runInput() {
  tolvan::InputSource source;
  source.kind = tolvan::InputSource::kScreen;
  source.screen.fps = 30;
  source.screen.showCursor = false;
  tolvan::VideoSurfaceManager surfaces;
  auto bridge = std::make_shared<tolvan::FrameBridge>();
  tolvan::InputPipeline input("bench", source, *tolvan::findCompositionBackend("cpu"), benchRuntime(),
                              surfaces, bridge, nullptr);
  tolvan::PipelineError error;
  if (!input.start({}, {}, error)) {
    std::fprintf(stderr, "input: %s\n", error.message.c_str());
    return -1;
  }
  tolvan::bench::runMainContextFor(kWarmUp);
  const uint64_t frames = bridge->frames.load();
  double seconds = 0;
  const double cpu = tolvan::bench::processCpuMsPerSecond(kSpan, seconds);
  const uint64_t delivered = bridge->frames.load() - frames;
  input.stop("done");
  if (delivered < static_cast<uint64_t>(seconds * 30 * 0.8)) {
    std::fprintf(stderr, "input: %llu frames in %.1f s\n",
                 static_cast<unsigned long long>(delivered), seconds);
    return -1;
  }
  return cpu;
}

double runFloor() {
  const pid_t floor = tolvan::bench::launchGraph(
      "ximagesrc use-damage=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
      "video/x-raw,format=I420 ! fakesink");
  if (floor <= 0) return -1;
  std::this_thread::sleep_for(kWarmUp);
  const tolvan::bench::CpuSpan span = tolvan::bench::measureCpu(floor, floor, kSpan);
  tolvan::bench::endProcess(floor);
  return span.floor > 0 ? span.floor * 1000.0 / span.seconds : -1;
}

tolvan::bench::PairedResult g_result;

void ScreenInput(benchmark::State& state) {
  tolvan::bench::runPairs(
      state, kPairs, runInput, runFloor,
      {.engineName = "input_cpu_ms_per_s", .floorName = "floor_cpu_ms_per_s"}, g_result);
}

BENCHMARK(ScreenInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  tolvan::test::XvfbDisplay display(1920, 1080);
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb didn't start\n");
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  auto summary = [] {
    if (!g_result.done) return;
    std::printf("ScreenInput: 1920x1080 at 30 fps %.1f CPU ms/s beside gst-launch-1.0 ximagesrc "
                "to I420 %.1f CPU ms/s: %.3fx (median of %d pairs; goal at most 1.10x)\n",
                g_result.engine, g_result.floor, g_result.ratio, kPairs);
  };
  return tolvan::bench::runBenchmarks(argc, argv, {.summary = summary});
}
