// What drawing pictures' styles costs: the engine binary (lean registry,
// 1920x1080 30 fps Program) with four 1920x1080 test signals drawn as the
// four quarters of Program, each mirrored (flipH) inside a 10 px
// half-opaque border, over 10 s: its CPU seconds beside the same engine
// drawing the same quarters without styles, measured before and after
// (averaged). On "cpu" (videoflip mirrors every frame of each input) and on
// "gl" (glvideoflip only changes the coordinates the mixer draws with,
// through llvmpipe on machines without a graphics card). Goal: within
// 1.15x. Runs about two minutes a backend.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "support/EngineProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::Json;
namespace test = tolvan::test;

constexpr auto kMeasured = 10s;
constexpr auto kSettle = 5s;
const char* const kInputs[] = {"a", "b", "c", "d"};

Json quarters(bool styled) {
  Json layers = Json::array();
  for (int i = 0; i < 4; ++i) {
    Json layer = {{"inputId", kInputs[i]}, {"x", i % 2 * 0.5}, {"y", i / 2 * 0.5},
                  {"width", 0.5},          {"height", 0.5},    {"fit", "stretch"}};
    if (styled) {
      layer["flipH"] = true;
      layer["border"] = {{"width", 10}, {"color", "#ff8000"}, {"opacity", 0.5}};
    }
    layers.push_back(layer);
  }
  return layers;
}

void stylesCpu(benchmark::State& state, const char* backend) {
  for (auto _ : state) {
    test::EngineOptions options;
    options.logLevel = "warning";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = backend;
    test::EngineProcess engine(options);
    bool ok = engine.start() && engine.hello()["success"] == true;
    for (const char* id : kInputs) {
      ok = ok && engine.call("input.addTestSignal",
                             {{"inputId", id}, {"width", 1920}, {"height", 1080}})["success"] == true;
    }
    if (!ok) return state.SkipWithError("could not start the engine with four inputs");
    const Json running = engine.call("production.getState")["result"]["backend"];
    if (running != backend) {
      return state.SkipWithError(("production runs on " + running.dump()).c_str());
    }

    auto span = [&](bool styled) {
      const Json set = engine.call("production.setProgram", {{"layers", quarters(styled)}});
      if (set["success"] != true) return CpuSpan{};
      std::this_thread::sleep_for(kSettle);
      return measureCpu(engine.pid(), -1, kMeasured);
    };
    const CpuSpan before = span(false);
    const CpuSpan with = span(true);
    const CpuSpan after = span(false);
    const double plain = (before.engine + after.engine) / 2;
    const double ratio = plain > 0 ? with.engine / plain : 0.0;
    state.counters["styled_cpu_s"] = with.engine;
    state.counters["plain_cpu_s"] = plain;
    state.counters["ratio"] = ratio;
    std::printf("\n%s: four flipped, bordered 1080p inputs %.3f s of CPU over %.0f s, the same "
                "without styles %.3f s (%.3f before, %.3f after): %.3fx (goal within 1.15x)\n",
                backend, with.engine, with.seconds, plain, before.engine, after.engine, ratio);
    engine.call("engine.shutdown");
    engine.waitForExit();
  }
}

void StylesOnCpu(benchmark::State& state) { stylesCpu(state, "cpu"); }
void StylesOnGl(benchmark::State& state) { stylesCpu(state, "gl"); }
BENCHMARK(StylesOnCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(StylesOnGl)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kPlainInit, .quietLog = true});
}
