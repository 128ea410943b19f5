// What the audio mixer costs.
//   ProgramMixCpu  process CPU over 10 s of the program pipeline held by a
//                  keep-alive key (live silence into the program and monitor
//                  mixes, master, level, taps; the 10 ms tick running),
//                  beside the floor: gst-launch-1.0 running the same graph
//                  over the same 10 s. Goal: within 1.3x. "main_loop_cpu_s"
//                  is the mixer's main-loop share (mostly the tick's wake-ups).
//   Tick           one 10 ms tick with 16 live sources in the running mix,
//                  alone and with 16 built aux buses that every source sends
//                  to (18 pads a source), settled (nothing to write) and
//                  ramping (every pad moves), beside the floor of a ramping
//                  tick: the pad volume writes alone (32, or 288 with the
//                  buses).
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "MixerFloorGraph.h"
#include "audio/AudioMixer.h"
#include "support/MixerAccess.h"

namespace {

using namespace std::chrono_literals;
using tolvan::AudioMixer;
using tolvan::test::MixerAccess;
using namespace tolvan::bench;

constexpr std::chrono::milliseconds kMeasured = 10s;

// Runs the main loop as the engine does, with no wake-up of its own.
void runMainLoopFor(std::chrono::milliseconds span) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(static_cast<guint>(span.count()),
                [](gpointer data) -> gboolean {
                  g_main_loop_quit(static_cast<GMainLoop*>(data));
                  return G_SOURCE_REMOVE;
                },
                loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

std::unique_ptr<AudioMixer> runningMixer() {
  auto mixer = std::make_unique<AudioMixer>(
      benchRuntime(), [](const char*, tolvan::Json) {},
      [](const std::string&) { return tolvan::ManagedPipeline::Callbacks{}; });
  mixer->setKeepAlive("recordings", true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(MixerAccess::program(*mixer) &&
           MixerAccess::program(*mixer)->state == tolvan::PipelineState::PLAYING)) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return mixer;
}

// Both run side by side over the same 10 s, so that the load of a shared
// machine weighs on them alike.
void ProgramMixCpu(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t floorPid = launchGraph(mixerFloorGraph());
    if (floorPid < 0) {
      state.SkipWithError("could not start gst-launch-1.0");
      return;
    }
    auto mixer = runningMixer();
    runMainLoopFor(1000ms);  // both up and settled
    const double engineBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double mainBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double floorBefore = processCpuSeconds(floorPid);
    runMainLoopFor(kMeasured);
    const double engine = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - engineBefore;
    state.counters["main_loop_cpu_s"] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainBefore;
    const double floor = processCpuSeconds(floorPid) - floorBefore;
    endProcess(floorPid);
    state.counters["engine_cpu_s"] = engine;
    state.counters["floor_cpu_s"] = floor;
    state.counters["ratio"] = floor > 0.0 ? engine / floor : 0.0;
  }
}

// 16 live sources with a branch each in the running mix and into each of
// `buses` built aux buses, sending to all of them.
struct SixteenSources {
  explicit SixteenSources(int buses) : mixer(runningMixer()) {
    std::vector<tolvan::AudioBusConfig> configs;
    tolvan::AudioSourceControls controls;
    for (int b = 0; b < buses; ++b) {
      tolvan::AudioBusConfig bus;
      bus.id = "b" + std::to_string(b);
      bus.enabled = true;
      configs.push_back(bus);
      controls.sends[bus.id] = tolvan::AudioSend{true, 1.0};
    }
    std::string error;
    mixer->setBuses(configs, error);
    for (int i = 0; i < 16; ++i) {
      auto& source = MixerAccess::addRecord(*mixer, "s" + std::to_string(i), controls);
      tolvan::PipelineError failure;
      MixerAccess::attach(*mixer, source, true, failure);
      MixerAccess::setState(*mixer, source, "live");
      pads.push_back(source.programPad);
      pads.push_back(source.monitorPad);
      for (auto& [busId, branch] : source.auxBranches) pads.push_back(branch.mixerPad);
    }
    for (int i = 0; i < 20; ++i) MixerAccess::tick(*mixer);
  }
  void setGains(double gain) {
    for (auto& source : MixerAccess::sources(*mixer)) source->controls.gain = gain;
  }
  std::unique_ptr<AudioMixer> mixer;
  std::vector<GstPad*> pads;
};

void Tick(benchmark::State& state) {
  const bool ramping = state.range(0) == 1;
  SixteenSources mix(static_cast<int>(state.range(1)));
  int64_t n = 0;
  for (auto _ : state) {
    // Each flip sends every pad across the whole range: ten moving ticks.
    if (ramping && n % 10 == 0) mix.setGains((n / 10) % 2 == 0 ? 0.0 : 1.0);
    ++n;
    MixerAccess::tick(*mix.mixer);
  }
  state.SetLabel(std::string(ramping ? "ramping" : "settled") + ", " +
                 std::to_string(state.range(1)) + " buses");
}

void TickFloor(benchmark::State& state) {
  SixteenSources mix(static_cast<int>(state.range(0)));
  double volume = 0.0;
  for (auto _ : state) {
    volume = volume >= 1.0 ? 0.0 : volume + 0.1;
    for (GstPad* pad : mix.pads) g_object_set(pad, "volume", volume, nullptr);
  }
  state.SetLabel(std::to_string(mix.pads.size()) + " volume writes");
}

BENCHMARK(ProgramMixCpu)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Tick)->ArgsProduct({{0, 1}, {0, 16}})->Unit(benchmark::kMicrosecond);
BENCHMARK(TickFloor)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return tolvan::bench::runBenchmarks(argc, argv); }
