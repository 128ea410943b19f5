// CPU of an SRT network input receiving 1920x1080 30 fps H.264 over
// loopback for 20 s (the head with its receiver probes, the idle processing
// chain and the hand-off into a frame bridge, "cpu" composition), beside a
// floor measured at the same time:
//
//   gst-launch-1.0 srtsrc uri="srt://:P?mode=listener" latency=80 ! queue ! tsdemux latency=0 ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! fakesink
//
// Each listener has a sender of its own (the test tree's, with the timing
// SEI), each in a process of its own. Three rounds; the summary gives the
// medians and the median of the ratios. Goal: at most 1.1x. Also reported:
// the median over the run of the per-second 95th percentile of "totalMs"
// (capture on the sender to leaving the processing chain) at 80 ms latency.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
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

constexpr std::chrono::milliseconds kWarmUp = 4s;
constexpr std::chrono::milliseconds kMeasured = 20s;
constexpr int kRounds = 3;
const std::vector<std::string> kSenderOptions = {"--width", "1920", "--height", "1080",
                                                  "--fps",   "30",   "--seconds", "40"};

// GStreamer, started on first use; null when it would not start.
const tolvan::GStreamerRuntime* runtime() {
  static const tolvan::GStreamerRuntime* gstreamer = [] {
    auto* started = new tolvan::GStreamerRuntime;
    std::string error;
    if (started->initialize(nullptr, nullptr, error)) return started;
    std::fprintf(stderr, "GStreamer: %s\n", error.c_str());
    delete started;
    return static_cast<tolvan::GStreamerRuntime*>(nullptr);
  }();
  return gstreamer;
}

// Runs the main context (where the input's tick and statistics live) for
// `length`, asleep between its events so that the harness adds no CPU.
void runMainLoopFor(std::chrono::milliseconds length) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      static_cast<guint>(length.count()),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// One round: the input and the floor side by side, each with its sender.
struct Round {
  double inputCpu = -1;  // seconds of CPU per second
  double floorCpu = -1;
  double totalP95Ms = -1;  // median of the per-second figures
  int64_t frames = 0;
  std::string error;
};

Round runRound(uint16_t inputPort, uint16_t floorPort) {
  Round round;
  tolvan::InputSource source;
  source.kind = tolvan::InputSource::kNetwork;
  source.network.port = inputPort;
  tolvan::VideoSurfaceManager surfaces;
  auto bridge = std::make_shared<tolvan::FrameBridge>();
  tolvan::InputPipeline input("bench", source, *tolvan::findCompositionBackend("cpu"),
                              *runtime(), surfaces, bridge, nullptr);
  std::vector<double> p95s;
  bool measuring = false;
  tolvan::ManagedPipeline::Callbacks callbacks;
  callbacks.onStats = [&](const tolvan::Json& stats) {
    const tolvan::Json& total = stats["timing"]["totalMs"];
    if (measuring && total.is_object()) p95s.push_back(total["p95"].get<double>());
  };
  tolvan::PipelineError error;
  if (!input.start(std::move(callbacks), {}, error)) {
    round.error = "input: " + error.message;
    return round;
  }
  const pid_t floor = tolvan::bench::launchGraph(
      "srtsrc uri=\"srt://:" + std::to_string(floorPort) +
      "?mode=listener\" latency=80 ! queue ! tsdemux latency=0 ! h264parse ! avdec_h264 ! "
      "videoconvert ! video/x-raw,format=I420 ! fakesink");
  runMainLoopFor(1s);  // both listen before the senders call
  tolvan::test::SrtSender toInput(inputPort, kSenderOptions);
  tolvan::test::SrtSender toFloor(floorPort, kSenderOptions);
  runMainLoopFor(kWarmUp);

  measuring = true;
  const uint64_t framesBefore = bridge->frames.load();
  const double inputBefore = tolvan::bench::processCpuNs() / 1e9;
  const double floorBefore = tolvan::bench::processCpuSeconds(floor);
  const auto started = std::chrono::steady_clock::now();
  runMainLoopFor(kMeasured);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  round.inputCpu = (tolvan::bench::processCpuNs() / 1e9 - inputBefore) / seconds;
  round.floorCpu = (tolvan::bench::processCpuSeconds(floor) - floorBefore) / seconds;
  round.frames = static_cast<int64_t>(bridge->frames.load() - framesBefore);
  measuring = false;
  if (!p95s.empty()) round.totalP95Ms = tolvan::bench::median(p95s);
  input.stop("done");
  tolvan::bench::endProcess(floor);
  if (round.frames < 1 || round.floorCpu <= 0) round.error = "no frames arrived";
  return round;
}

// Rounds repeat so that one busy moment of the machine does not decide the
// figure; the ratio is the median of the rounds' ratios.
void NetworkInput(benchmark::State& state) {
  const std::vector<uint16_t> ports = tolvan::test::freeUdpPorts(2);
  if (!runtime() || ports.size() != 2) {
    state.SkipWithError("no GStreamer or no free ports");
    return;
  }
  std::vector<double> inputs, floors, ratios, p95s, frames;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const Round round = runRound(ports[0], ports[1]);
      if (!round.error.empty()) {
        state.SkipWithError(round.error.c_str());
        return;
      }
      inputs.push_back(round.inputCpu);
      floors.push_back(round.floorCpu);
      ratios.push_back(round.inputCpu / round.floorCpu);
      p95s.push_back(round.totalP95Ms);
      frames.push_back(static_cast<double>(round.frames));
    }
  }
  using tolvan::bench::median;
  const double ratio = median(ratios);
  state.counters["input_cpu"] = median(inputs);
  state.counters["floor_cpu"] = median(floors);
  state.counters["x_floor"] = ratio;
  state.counters["frames"] = median(frames);
  state.counters["total_p95_ms"] = median(p95s);
  std::printf(
      "Network input 1920x1080 30 fps over 20 s: %.3f CPU s/s, floor %.3f CPU s/s, %.2fx the "
      "floor (median of %d rounds; goal at most 1.1x), %.0f frames handed off; totalMs p95 "
      "%.1f ms at 80 ms latency\n",
      median(inputs), median(floors), ratio, kRounds, median(frames), median(p95s));
}

BENCHMARK(NetworkInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
