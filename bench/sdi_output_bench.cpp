// What an SDI output costs.
//   SdiOutputCpu  CPU the engine adds over 20 s when a test-card SDI output
//                 with sound (1080p30, fitted, UYVY, synchronised fake
//                 sinks) joins a 1920x1080 30 fps Program whose picture and
//                 mix already run (held by a surface and an audio output):
//                 the engine with it minus without. Floor: gst-launch-1.0
//                 doing the same fitting, UYVY conversion and synchronised
//                 fake sinks on a live source of the same format, minus that
//                 source alone. Both engines and both floors run side by
//                 side over the same 20 s. Goal: within 1.2x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FloorProcess.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;

constexpr auto kSettle = 2s;
constexpr auto kMeasured = 20s;

// Program's picture and the program mix, as the engine makes them.
constexpr const char* kSource =
    "videotestsrc is-live=true pattern=black ! "
    "video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1 ! ";
constexpr const char* kSound =
    "audiotestsrc is-live=true wave=silence samplesperbuffer=480 ! "
    "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! ";
constexpr const char* kSink = "fakesink sync=true enable-last-sample=false ";

std::string sourceAlone() { return std::string(kSource) + kSink + kSound + kSink; }

std::string withTheOutput() {
  return std::string(kSource) +
         "videorate ! video/x-raw,framerate=30/1 ! videoscale add-borders=true ! videoconvert ! "
         "video/x-raw,format=BGRA,width=1920,height=1080,pixel-aspect-ratio=1/1 ! videoconvert ! "
         "video/x-raw,format=UYVY,width=1920,height=1080,framerate=30/1,"
         "interlace-mode=progressive ! " +
         kSink + kSound + "audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! " +
         kSink;
}

// CPU seconds of each process over the same span, after settling.
std::vector<double> measure(const std::vector<pid_t>& pids) {
  std::this_thread::sleep_for(kSettle);
  std::vector<double> before;
  for (pid_t pid : pids) before.push_back(tolvan::bench::processCpuSeconds(pid));
  std::this_thread::sleep_for(kMeasured);
  std::vector<double> spent;
  for (size_t i = 0; i < pids.size(); ++i) spent.push_back(tolvan::bench::processCpuSeconds(pids[i]) - before[i]);
  return spent;
}

bool started(tolvan::test::EngineProcess& engine, const Json& params) {
  const Json answer = engine.call("output.start", params, 30s);
  if (answer.value("success", false)) return true;
  std::fprintf(stderr, "output.start %s: %s\n", params.dump().c_str(), answer.dump().c_str());
  return false;
}

// An engine sending Program's picture and the program mix to a surface and
// an audio output, so both run whether or not the SDI output is there.
std::unique_ptr<tolvan::test::EngineProcess> engineWithProgram() {
  tolvan::test::EngineOptions options;
  std::vector<std::string> plugins = tolvan::test::leanPlugins();
  plugins.push_back("interlace");
  options.env = tolvan::test::registryProfileEnv("lean-interlace", plugins);
  options.leanRegistry = false;
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
  options.env["TOLVAN_ENGINE_FAKE_SDI"] = "1";
  options.logLevel = "warning";
  auto engine = std::make_unique<tolvan::test::EngineProcess>(options);
  if (!engine->start() || engine->hello()["success"] != true ||
      !started(*engine, {{"outputId", "picture"}}) ||
      !started(*engine, {{"outputId", "sound"}, {"kind", "audio"}})) {
    return nullptr;
  }
  return engine;
}

// The engine with the output and the one without run side by side, beside
// both floors, so that the load of a shared machine weighs on all four alike.
void SdiOutputCpu(benchmark::State& state) {
  for (auto _ : state) {
    auto without = engineWithProgram();
    auto with = engineWithProgram();
    if (!without || !with) {
      state.SkipWithError("an engine did not start its outputs");
      return;
    }
    if (!started(*with, {{"outputId", "card"},
                         {"kind", "sdi"},
                         {"deviceId", "fake:0"},
                         {"sdiMode", "1080p30"}})) {
      state.SkipWithError("the SDI output did not start");
      return;
    }
    const pid_t sourceFloor = tolvan::bench::launchGraph(sourceAlone());
    const pid_t outputFloor = tolvan::bench::launchGraph(withTheOutput());
    const std::vector<double> cpu =
        measure({without->pid(), with->pid(), sourceFloor, outputFloor});
    tolvan::bench::endProcess(sourceFloor);
    tolvan::bench::endProcess(outputFloor);
    const Json card = with->call("output.getState")["result"]["outputs"][0];
    for (auto* engine : {without.get(), with.get()}) {
      engine->call("engine.shutdown");
      engine->waitForExit();
    }

    const double engineAdded = cpu[1] - cpu[0];
    const double floorAdded = cpu[3] - cpu[2];
    state.counters["engine_added_cpu_s"] = engineAdded;
    state.counters["floor_added_cpu_s"] = floorAdded;
    state.counters["ratio"] = floorAdded > 0.0 ? engineAdded / floorAdded : 0.0;
    state.counters["engine_without_cpu_s"] = cpu[0];
    state.counters["floor_source_cpu_s"] = cpu[2];
    state.counters["card_frames"] = card.value("frames", 0.0);
    state.counters["card_dropped"] = card.value("droppedFrames", 0.0);
  }
}

BENCHMARK(SdiOutputCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
