// CPU of an SRT network input receiving 1920x1080 30 fps H.264 over
// loopback for 20 s (the head with its receiver probes, the idle processing
// chain and the hand-off into a frame bridge, "cpu" composition), beside a
// floor measured at the same time:
//
//   gst-launch-1.0 srtsrc uri="srt://:P?mode=listener" latency=80 ! queue ! tsdemux latency=0 ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! fakesink
//
// Each listener has a sender of its own (the test tree's, with the timing
// SEI), each in a process of its own. Goal: at most 1.1x. Also reported:
// the median over the run of the per-second 95th percentile of "totalMs"
// (capture on the sender to leaving the processing chain) at 80 ms latency.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FloorProcess.h"
#include "FrameCpu.h"
#include "composition/CompositionBackend.h"
#include "gst/GStreamerRuntime.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "support/FreeUdpPorts.h"
#include "support/SrtSender.h"
#include "surface/VideoSurfaceManager.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmUp = 4s;
constexpr auto kMeasured = 20s;
const std::vector<std::string> kSenderOptions = {"--width", "1920", "--height", "1080",
                                                  "--fps",   "30",   "--seconds", "40"};

tolvan::GStreamerRuntime& runtime() {
  static tolvan::GStreamerRuntime gstreamer;
  return gstreamer;
}

// Runs the main context (where the input's tick and statistics live) for
// `length`.
void runMainLoopFor(std::chrono::steady_clock::duration length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

struct Result {
  double inputCpu = 0;  // seconds of CPU per second
  double floorCpu = 0;
  double totalP95Ms = -1;
  int64_t frames = 0;
  bool done = false;
} g_result;

void NetworkInput(benchmark::State& state) {
  const std::vector<uint16_t> ports = tolvan::test::freeUdpPorts(2);
  if (ports.size() != 2) {
    state.SkipWithError("no free ports");
    return;
  }
  for (auto _ : state) {
    tolvan::InputSource source;
    source.kind = tolvan::InputSource::kNetwork;
    source.network.port = ports[0];
    tolvan::VideoSurfaceManager surfaces;
    auto bridge = std::make_shared<tolvan::FrameBridge>();
    tolvan::InputPipeline input("bench", source, *tolvan::findCompositionBackend("cpu"), runtime(),
                                surfaces, bridge, nullptr);
    std::vector<double> p95s;
    tolvan::ManagedPipeline::Callbacks callbacks;
    bool measuring = false;
    callbacks.onStats = [&](const tolvan::Json& stats) {
      const tolvan::Json& total = stats["timing"]["totalMs"];
      if (measuring && total.is_object()) p95s.push_back(total["p95"].get<double>());
    };
    tolvan::PipelineError error;
    if (!input.start(std::move(callbacks), {}, error)) {
      state.SkipWithError(("input: " + error.message).c_str());
      return;
    }
    const pid_t floor = tolvan::bench::launchGraph(
        "srtsrc uri=\"srt://:" + std::to_string(ports[1]) +
        "?mode=listener\" latency=80 ! queue ! tsdemux latency=0 ! h264parse ! avdec_h264 ! "
        "videoconvert ! video/x-raw,format=I420 ! fakesink");
    runMainLoopFor(1s);  // both listen before the senders call
    tolvan::test::SrtSender toInput(ports[0], kSenderOptions);
    tolvan::test::SrtSender toFloor(ports[1], kSenderOptions);
    runMainLoopFor(kWarmUp);

    measuring = true;
    const int64_t framesBefore = static_cast<int64_t>(bridge->frames.load());
    const double inputBefore = tolvan::bench::processCpuNs() / 1e9;
    const double floorBefore = tolvan::bench::processCpuSeconds(floor);
    const auto started = std::chrono::steady_clock::now();
    runMainLoopFor(kMeasured);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    g_result.inputCpu = (tolvan::bench::processCpuNs() / 1e9 - inputBefore) / seconds;
    g_result.floorCpu = (tolvan::bench::processCpuSeconds(floor) - floorBefore) / seconds;
    g_result.frames = static_cast<int64_t>(bridge->frames.load()) - framesBefore;
    measuring = false;
    if (!p95s.empty()) g_result.totalP95Ms = tolvan::bench::median(p95s);

    input.stop("done");
    tolvan::bench::endProcess(floor);
  }
  if (g_result.frames < 1 || g_result.floorCpu <= 0) {
    state.SkipWithError("no frames arrived");
    return;
  }
  g_result.done = true;
  state.counters["input_cpu"] = g_result.inputCpu;
  state.counters["floor_cpu"] = g_result.floorCpu;
  state.counters["x_floor"] = g_result.inputCpu / g_result.floorCpu;
  state.counters["frames"] = static_cast<double>(g_result.frames);
  state.counters["total_p95_ms"] = g_result.totalP95Ms;
}

BENCHMARK(NetworkInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (!runtime().initialize(&argc, &argv, error)) {
    std::fprintf(stderr, "GStreamer: %s\n", error.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_result.done) {
    std::printf(
        "Network input 1920x1080 30 fps over 20 s: %.3f CPU s/s, floor %.3f CPU s/s, %.2fx the "
        "floor (goal 1.1x), %lld frames handed off; totalMs p95 %.1f ms at 80 ms latency\n",
        g_result.inputCpu, g_result.floorCpu, g_result.inputCpu / g_result.floorCpu,
        static_cast<long long>(g_result.frames), g_result.totalP95Ms);
  }
  return 0;
}
