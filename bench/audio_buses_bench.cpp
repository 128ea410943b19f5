// What the aux buses cost.
//   BusesCpu  CPU of the engine binary (lean registry, driven over its
//             protocol) over 10 s with 16 live test tones and 16 enabled
//             buses, every tone sending to every bus, beside the floor:
//             gst-launch-1.0 running the same graph (the mixer's graph, the
//             tones' chains, each bus's mixer, volume, level, paced sink and
//             tap, a queue from every tone into every bus, and the monitor's
//             playback chain) over the same 10 s. Goal: within 1.3x.
//   Tick      one 10 ms tick of the in-process mixer with 16 live sources
//             and 16 built buses (18 pads a source), settled (nothing to
//             write) and ramping (every pad moves), beside the floor of a
//             ramping tick: the 288 pad volume writes alone.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FloorProcess.h"
#include "MixerFloorGraph.h"
#include "audio/AudioMixer.h"
#include "gst/GStreamerRuntime.h"
#include "support/EngineProcess.h"
#include "support/MixerAccess.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::AudioMixer;
using tolvan::Json;
using tolvan::test::EngineOptions;
using tolvan::test::EngineProcess;
using tolvan::test::MixerAccess;

constexpr int kSources = 16;
constexpr int kBuses = 16;
constexpr auto kMeasured = 10s;
constexpr auto kSettle = 1s;

std::string busId(int i) { return "b" + std::to_string(i); }

// One bus as the engine builds it, fed by the live silence and by every
// tone.
std::string busFloorChain(int bus, int tones) {
  const std::string b = "bus" + std::to_string(bus);
  const std::string leaky =
      "queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000";
  std::string graph = " st. ! " + leaky + " ! audiomixer name=" + b +
                      " latency=40000000 start-time-selection=first ! "
                      "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
                      "volume ! level interval=50000000 post-messages=true ! tee name=" + b +
                      "t " + b + "t. ! " + leaky + " ! fakesink sync=true async=false " + b +
                      "t. ! queue leaky=downstream max-size-buffers=50 max-size-bytes=0 "
                      "max-size-time=0 ! appsink sync=false async=false max-buffers=1 "
                      "drop=true emit-signals=true";
  for (int t = 0; t < tones; ++t) graph += " t" + std::to_string(t) + ". ! " + leaky + " ! " + b + ".";
  return graph;
}

std::string floorGraph() {
  std::string graph = mixerFloorGraph();
  for (int i = 0; i < kSources; ++i) graph += toneFloorChain(i);
  for (int b = 0; b < kBuses; ++b) graph += busFloorChain(b, kSources);
  // The monitor's playback, which the engine runs in a pipeline of its own.
  graph += " mt. ! queue ! audioconvert ! audioresample ! fakesink sync=true";
  return graph;
}

bool allRunning(EngineProcess& engine) {
  const Json state = engine.call("audio.getState")["result"];
  int live = 0;
  for (const Json& source : state["sources"]) live += source["state"] == "live";
  int built = 0;
  for (const Json& bus : state["buses"]) built += bus["built"] == true;
  return live == kSources && built == kBuses;
}

void BusesCpu(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t floorPid = launchGraph(floorGraph());
    EngineOptions options;
    options.logLevel = "warning";
    EngineProcess engine(options);
    if (floorPid < 0 || !engine.start() || engine.hello()["success"] != true) {
      endProcess(floorPid);
      state.SkipWithError("could not start the engine or gst-launch-1.0");
      return;
    }
    Json buses = Json::array();
    Json sends = Json::object();
    for (int b = 0; b < kBuses; ++b) {
      buses.push_back({{"id", busId(b)}, {"enabled", true}});
      sends[busId(b)] = {{"on", true}, {"level", 1.0}};
    }
    engine.call("audio.setBuses", {{"buses", buses}});
    for (int i = 0; i < kSources; ++i) {
      engine.call("audio.addSource", {{"sourceId", "s" + std::to_string(i)},
                                      {"testTone", Json::object()},
                                      {"controls", {{"sends", sends}}}});
    }
    if (!tolvan::test::eventually([&] { return allRunning(engine); })) {
      endProcess(floorPid);
      state.SkipWithError("the sources did not go live or the buses were not built");
      return;
    }
    std::this_thread::sleep_for(kSettle);

    const double engineBefore = processCpuSeconds(engine.pid());
    const double floorBefore = processCpuSeconds(floorPid);
    std::this_thread::sleep_for(kMeasured);
    const double engineCpu = processCpuSeconds(engine.pid()) - engineBefore;
    const double floorCpu = processCpuSeconds(floorPid) - floorBefore;
    endProcess(floorPid);
    engine.call("engine.shutdown");
    engine.waitForExit();

    state.counters["engine_cpu_s"] = engineCpu;
    state.counters["floor_cpu_s"] = floorCpu;
    state.counters["ratio"] = floorCpu > 0.0 ? engineCpu / floorCpu : 0.0;
  }
  state.SetLabel("16 tones x 16 buses");
}

tolvan::GStreamerRuntime& runtime() {
  static tolvan::GStreamerRuntime gstreamer;
  return gstreamer;
}

// 16 live sources with a branch each into the running mix and into every
// one of 16 built buses, sending to all of them.
struct SixteenBySixteen {
  SixteenBySixteen() {
    mixer = std::make_unique<AudioMixer>(
        runtime(), [](const char*, Json) {},
        [](const std::string&) { return tolvan::ManagedPipeline::Callbacks{}; });
    std::vector<tolvan::AudioBusConfig> buses;
    tolvan::AudioSourceControls controls;
    for (int b = 0; b < kBuses; ++b) {
      tolvan::AudioBusConfig bus;
      bus.id = busId(b);
      bus.enabled = true;
      buses.push_back(bus);
      controls.sends[bus.id] = tolvan::AudioSend{true, 1.0};
    }
    std::string error;
    mixer->setBuses(buses, error);
    mixer->setKeepAlive("recordings", true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(MixerAccess::program(*mixer) &&
             MixerAccess::program(*mixer)->state == tolvan::PipelineState::PLAYING)) {
      g_main_context_iteration(nullptr, FALSE);
    }
    for (int i = 0; i < kSources; ++i) {
      auto& source = MixerAccess::addRecord(*mixer, "s" + std::to_string(i), controls);
      tolvan::PipelineError failure;
      MixerAccess::attach(*mixer, source, true, failure);
      MixerAccess::setState(*mixer, source, "live");
      pads.push_back(source.programPad);
      pads.push_back(source.monitorPad);
      for (auto& [id, branch] : source.auxBranches) pads.push_back(branch.mixerPad);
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
  SixteenBySixteen mix;
  int64_t n = 0;
  for (auto _ : state) {
    // Each flip sends every pad across the whole range: ten moving ticks.
    if (ramping && n % 10 == 0) mix.setGains((n / 10) % 2 == 0 ? 0.0 : 1.0);
    ++n;
    MixerAccess::tick(*mix.mixer);
  }
  state.counters["pads"] = static_cast<double>(mix.pads.size());
  state.SetLabel(ramping ? "ramping" : "settled");
}

void TickFloor(benchmark::State& state) {
  SixteenBySixteen mix;
  double volume = 0.0;
  for (auto _ : state) {
    volume = volume >= 1.0 ? 0.0 : volume + 0.1;
    for (GstPad* pad : mix.pads) g_object_set(pad, "volume", volume, nullptr);
  }
  state.counters["pads"] = static_cast<double>(mix.pads.size());
  state.SetLabel("every pad's volume written");
}

BENCHMARK(BusesCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Tick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(TickFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (!runtime().initialize(&argc, &argv, error)) {
    std::fprintf(stderr, "GStreamer did not start: %s\n", error.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
