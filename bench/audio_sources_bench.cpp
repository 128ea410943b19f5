// What live audio sources and aux buses cost in the real engine.
//   SourcesCpu  CPU of the engine binary (lean registry, driven over its
//               protocol) over 10 s with N live test tones, beside the floor:
//               gst-launch-1.0 running the same chains in one pipeline (each
//               tone converted, measured, measured again and teed into the
//               program and monitor mixers, with the mixer's own graph), over
//               the same 10 s. Goal: within 1.3x at 16 tones without
//               processing. One row turns every processing block of every
//               source on; the floor has no processing. The last row adds 16
//               enabled aux buses with every tone sending to every bus (each
//               bus's mixer, volume, level, paced sink and tap, a queue from
//               every tone into it, in the floor too). Goal: within 1.3x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "FloorProcess.h"
#include "MixerFloorGraph.h"
#include "support/EngineProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::Json;
using tolvan::test::EngineOptions;
using tolvan::test::EngineProcess;

constexpr auto kMeasured = 10s;
constexpr auto kSettle = 1s;

// The mixer's graph, `tones` capture chains feeding it (the engine runs
// them in their own pipelines joined by its bridges) and `buses` aux buses
// that every tone feeds.
std::string floorGraph(int tones, int buses) {
  std::string graph = mixerFloorGraph();
  for (int i = 0; i < tones; ++i) graph += toneFloorChain(i);
  for (int b = 0; b < buses; ++b) graph += busFloorChain(b, tones);
  return graph;
}

const Json kEveryBlock = {
    {"format", "mono"},
    {"balance", 0.2},
    {"eq", {{"enabled", true}, {"lowDb", 3}, {"midDb", -2}, {"highDb", 4}}},
    {"compressor", {{"enabled", true}}},
    {"gate", {{"enabled", true}}},
    {"autoLevel", {{"enabled", true}}},
};

bool allRunning(EngineProcess& engine, int tones, int buses) {
  const Json state = engine.call("audio.getState")["result"];
  int live = 0;
  for (const Json& source : state["sources"]) live += source["state"] == "live";
  int built = 0;
  for (const Json& bus : state["buses"]) built += bus["built"] == true;
  return live == tones && built == buses;
}

void SourcesCpu(benchmark::State& state) {
  const int tones = static_cast<int>(state.range(0));
  const bool processing = state.range(1) == 1;
  const int buses = static_cast<int>(state.range(2));
  for (auto _ : state) {
    const pid_t floorPid = launchGraph(floorGraph(tones, buses));
    EngineOptions options;
    options.logLevel = "warning";
    EngineProcess engine(options);
    if (floorPid < 0 || !engine.start() || engine.hello()["success"] != true) {
      endProcess(floorPid);
      state.SkipWithError("could not start the engine or gst-launch-1.0");
      return;
    }
    Json busList = Json::array();
    Json sends = Json::object();
    for (int b = 0; b < buses; ++b) {
      const std::string busId = "b" + std::to_string(b);
      busList.push_back({{"id", busId}, {"enabled", true}});
      sends[busId] = {{"on", true}, {"level", 1.0}};
    }
    engine.call("audio.setBuses", {{"buses", busList}});
    for (int i = 0; i < tones; ++i) {
      const std::string id = "s" + std::to_string(i);
      engine.call("audio.addSource", {{"sourceId", id},
                                      {"testTone", Json::object()},
                                      {"controls", {{"sends", sends}}}});
      if (processing) {
        Json params = kEveryBlock;
        params["sourceId"] = id;
        engine.call("audio.setProcessing", params);
      }
    }
    if (!tolvan::test::eventually([&] { return allRunning(engine, tones, buses); })) {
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
  state.SetLabel(std::to_string(tones) + (processing ? " tones, every block on" : " tones") +
                 (buses ? " x " + std::to_string(buses) + " buses" : ""));
}

BENCHMARK(SourcesCpu)
    ->Args({1, 0, 0})
    ->Args({4, 0, 0})
    ->Args({16, 0, 0})
    ->Args({16, 1, 0})
    ->Args({16, 0, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
