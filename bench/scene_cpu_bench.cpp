// What a scene costs: the engine binary (lean registry, "cpu" composition,
// 1920x1080 30 fps Program) with two 1920x1080 test signals in AYUV (the
// format of Program and of the floor's sources; in the default NV12 the
// mixer also converts their chroma, some 0.2 more), and a 1280x720 30 fps
// scene of four quarters (Program, Preview and both inputs), over 10 s: CPU
// seconds less the same engine without the scene over the same length
// (taken before and after, averaged).
//
// Floor in the same run: gst-launch-1.0 composing four live 1920x1080 AYUV
// sources into those quarters with compositor, less the four sources into
// fakesinks. Goal: within 1.3x. Runs about a minute and a half.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "FloorProcess.h"
#include "BenchMain.h"
#include "support/EngineProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::Json;
namespace test = tolvan::test;

constexpr auto kMeasured = 10s;
constexpr auto kSettle = 5s;
constexpr const char* kSourceCaps =
    "video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1";

std::string floorGraph(bool compose) {
  std::string graph;
  if (compose) {
    graph = "compositor name=m background=black";
    for (int i = 0; i < 4; ++i) {
      const std::string pad = " sink_" + std::to_string(i) + "::";
      graph += pad + "xpos=" + std::to_string(i % 2 * 640) + pad + "ypos=" +
               std::to_string(i / 2 * 360) + pad + "width=640" + pad + "height=360";
    }
    graph += " ! video/x-raw,format=AYUV,width=1280,height=720,framerate=30/1 ! fakesink sync=false";
  }
  for (int i = 0; i < 4; ++i) {
    // A solid colour: cheap to make, so the sources' own cost, which the
    // floor takes away again, stays small beside the composing.
    graph += std::string(" videotestsrc is-live=true pattern=solid-color ! ") + kSourceCaps + " ! " +
             (compose ? "queue leaky=downstream max-size-buffers=2 ! m.sink_" + std::to_string(i)
                      : std::string("fakesink sync=false"));
  }
  return graph;
}

Json quarter(const char* source, int i, const char* inputId = nullptr) {
  Json layer = {{"source", source}, {"x", i % 2 * 0.5}, {"y", i / 2 * 0.5},
                {"width", 0.5},     {"height", 0.5}};
  if (inputId) layer["inputId"] = inputId;
  return layer;
}

void SceneCpu(benchmark::State& state) {
  for (auto _ : state) {
    test::EngineOptions options;
    options.logLevel = "warning";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    options.env["TOLVAN_ENGINE_TEST_SIGNAL_FORMAT"] = "AYUV";
    test::EngineProcess engine(options);
    bool ok = engine.start() && engine.hello()["success"] == true;
    for (const char* id : {"a", "b"}) {
      ok = ok && engine.call("input.addTestSignal",
                             {{"inputId", id}, {"width", 1920}, {"height", 1080}})["success"] == true;
    }
    if (!ok) return state.SkipWithError("could not start the engine with two inputs");
    std::this_thread::sleep_for(kSettle);

    auto span = [&](bool scene) {
      const pid_t floorPid = launchGraph(floorGraph(scene));
      std::this_thread::sleep_for(kSettle);
      const CpuSpan measured = measureCpu(engine.pid(), floorPid, kMeasured);
      endProcess(floorPid);
      return measured;
    };
    const CpuSpan before = span(false);
    const Json set = engine.call(
        "scene.set", {{"sceneId", "quad"},
                      {"layers", {quarter("program", 0), quarter("preview", 1),
                                  quarter("input", 2, "a"), quarter("input", 3, "b")}}});
    if (set["success"] != true) return state.SkipWithError(("scene.set failed: " + set.dump()).c_str());
    const CpuSpan with = span(true);
    engine.call("scene.remove", {{"sceneId", "quad"}});
    const CpuSpan after = span(false);

    const double engineCpu = with.engine - (before.engine + after.engine) / 2;
    const double floorCpu = with.floor - (before.floor + after.floor) / 2;
    state.counters["engine_cpu_s"] = engineCpu;
    state.counters["floor_cpu_s"] = floorCpu;
    state.counters["ratio"] = floorCpu > 0 ? engineCpu / floorCpu : 0.0;
    std::printf("\nscene: engine %.3f s, floor %.3f s of CPU over %.0f s: %.2fx (goal within "
                "1.3x); engine alone %.3f s before, %.3f s after\n",
                engineCpu, floorCpu, with.seconds, floorCpu > 0 ? engineCpu / floorCpu : 0.0,
                before.engine, after.engine);
    engine.call("engine.shutdown");
    engine.waitForExit();
  }
}
BENCHMARK(SceneCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kPlainInit, .quietLog = true});
}
