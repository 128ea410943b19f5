// What drawing pictures' styles costs: the engine binary (lean registry,
// 1920x1080 30 fps Program) with four test signals (1920x1080, or 960x540,
// the quarters' own size) drawn as the four quarters of Program, each mirrored (flipH) inside a 10 px
// half-opaque border: its CPU per Program frame over 10 s, beside the same
// engine drawing the same quarters without styles. Plain and styled spans
// alternate, plain first and last (seven spans); each styled span is set
// beside the mean of the plain ones around it, and the summary gives the
// median of those ratios. Per Program frame, so that a busy machine that
// slows Program doesn't pass for a cheaper style. On "cpu" (videoflip
// mirrors every frame of each input) and on "gl" (an affine transformation on
// each frame only changes the coordinates the mixer draws with; through llvmpipe on machines
// without a graphics card, with the smaller inputs only: 1080p ones keep it
// from Program's rate). Goal: within 1.15x. Runs about two minutes a case.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "FrameCpu.h"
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

struct Span {
  double cpuS = 0;  // engine CPU seconds
  uint64_t frames = 0;  // Program frames
  double perFrameMs() const { return frames > 0 ? cpuS * 1e3 / static_cast<double>(frames) : 0; }
};

uint64_t programFrames(test::EngineProcess& engine) {
  const Json state = engine.call("production.getState", Json::object(), 60s)["result"];
  const Json& frames = state["pipeline"]["stats"]["points"]["program"]["frames"];
  return frames.is_number_unsigned() ? frames.get<uint64_t>() : 0;
}

void stylesCpu(benchmark::State& state, const char* backend, int inputWidth, int inputHeight) {
  for (auto _ : state) {
    test::EngineOptions options;
    options.logLevel = "warning";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = backend;
    test::EngineProcess engine(options);
    bool ok = engine.start() && engine.hello()["success"] == true;
    for (const char* id : kInputs) {
      ok = ok && engine.call("input.addTestSignal",
                             {{"inputId", id}, {"width", inputWidth}, {"height", inputHeight}})["success"] == true;
    }
    if (!ok) return state.SkipWithError("could not start the engine with four inputs");
    const Json running = engine.call("production.getState")["result"]["backend"];
    if (running != backend) {
      return state.SkipWithError(("production runs on " + running.dump()).c_str());
    }

    std::vector<Span> spans;
    for (int i = 0; i < 7; ++i) {
      const bool styled = i % 2 == 1;
      const Json set =
          engine.call("production.setProgram", {{"layers", quarters(styled)}}, 60s);
      if (set["success"] != true) {
        return state.SkipWithError(("production.setProgram failed: " + set.dump()).c_str());
      }
      std::this_thread::sleep_for(kSettle);
      const uint64_t frames = programFrames(engine);
      const CpuSpan measured = measureCpu(engine.pid(), -1, kMeasured);
      spans.push_back({measured.engine, programFrames(engine) - frames});
    }
    std::vector<double> ratios;
    std::printf("\n%s, %dx%d inputs, CPU per Program frame (Program frames in %.0f s):", backend,
                inputWidth, inputHeight, std::chrono::duration<double>(kMeasured).count());
    for (size_t i = 0; i < spans.size(); ++i) {
      std::printf(" %s %.1f ms (%llu)", i % 2 ? "styled" : "plain", spans[i].perFrameMs(),
                  static_cast<unsigned long long>(spans[i].frames));
      if (i % 2 == 1) {
        const double plain = (spans[i - 1].perFrameMs() + spans[i + 1].perFrameMs()) / 2;
        ratios.push_back(plain > 0 ? spans[i].perFrameMs() / plain : 0.0);
      }
    }
    const double ratio = median(ratios);
    state.counters["ratio"] = ratio;
    std::printf("\n%s: four flipped, bordered %dx%d inputs in a 1080p Program, %.3fx the same "
                "without styles (median of %zu; goal within 1.15x)\n",
                backend, inputWidth, inputHeight, ratio, ratios.size());
    engine.call("engine.shutdown");
    engine.waitForExit();
  }
}

void StylesOnCpu1080(benchmark::State& state) { stylesCpu(state, "cpu", 1920, 1080); }
void StylesOnCpu540(benchmark::State& state) { stylesCpu(state, "cpu", 960, 540); }
void StylesOnGl540(benchmark::State& state) { stylesCpu(state, "gl", 960, 540); }
BENCHMARK(StylesOnCpu1080)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(StylesOnCpu540)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(StylesOnGl540)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kPlainInit, .quietLog = true});
}
