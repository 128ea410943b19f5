// How long the engine's main loop is held by work that may take long, seen
// by the engine's own stall probe (TOLVAN_ENGINE_TEST_STALL_PROBE_MS=5, which
// logs every tick 10 ms or more late):
//
//   SlowSdiListing    devices.listSdiOutputs from a driver that takes 2 s
//                     to list its one card (the test device provider of
//                     tests/slowsdi) beside the fake card
//   LargeLutLoad/N    input.setProcessing with an N-point 3D LUT file
//                     (65: 3 MB, 129: 25 MB) not read before, on the
//                     test signal; the span goes on with the look applied
//                     to every picture on the CPU
//   RecordingStart/1  the engine's first recording.start (x264enc and AAC
//                     to MP4), until it records
//   RecordingStart/2  a second one, after the first has stopped
//   SdiOutputStart    output.start of the fake SDI card with sound, until
//                     it runs
//
// Each runs in an engine of its own, with a 1920x1080 30 fps Program from a
// test signal and a test tone in the mix, once its encoder probes have
// ended and Program plays. The floor: the longest stall of that engine left
// idle for the same span (6 s), measured just before. A span covers the
// request, its answer and what follows until 6 s have passed. Each case
// runs three times; the summary gives the medians. Goal: a longest stall
// under 50 ms; ratio is the case's over the floor's (taken as at least
// 10 ms, the probe's smallest report). Beside them, the main thread's time
// on a processor over each span (the main loop's own work) and its time
// waiting for one (the part of the stalls that is CPU contention).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "engine/RecordingEngine.h"
#include "support/BuildPaths.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"
#include "support/StallReports.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;
using tolvan::test::EngineOptions;
using tolvan::test::EngineProcess;

constexpr auto kSpan = 6s;
constexpr int kListingMs = 2000;
constexpr double kGoalMs = 50;
constexpr double kProbeSmallestMs = 10;

std::string folder() {
  gchar* dir = g_dir_make_tmp("tolvan-stall-bench-XXXXXX", nullptr);
  const std::string path = dir ? dir : "/tmp";
  g_free(dir);
  return path;
}

// A raw float LUT of `size` points per axis (the identity), as
// input.setProcessing reads it.
bool writeLut(const std::string& path, int size) {
  std::vector<float> data;
  data.reserve(static_cast<size_t>(size) * size * size * 3);
  for (int b = 0; b < size; ++b) {
    for (int g = 0; g < size; ++g) {
      for (int r = 0; r < size; ++r) {
        for (int v : {r, g, b}) {
          data.push_back(static_cast<float>(v) / static_cast<float>(size - 1));
        }
      }
    }
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const size_t written = std::fwrite(data.data(), sizeof(float), data.size(), file);
  return std::fclose(file) == 0 && written == data.size();
}

// An engine with its stall probe on, Program playing from a test signal
// and a tone in the mix, its encoder probes ended.
std::unique_ptr<EngineProcess> preparedEngine() {
  std::vector<std::string> plugins = tolvan::test::recordingPlugins();
  plugins.push_back("interlace");  // the fake SDI card's chain
  EngineOptions options;
  options.env = tolvan::test::registryProfileEnv("main-loop-stalls", plugins);
  options.leanRegistry = false;
  const std::string slowSdi = std::string(tolvan::test::testBinaryDir()) + "/slowsdi/plugin";
  options.env["GST_PLUGIN_PATH_1_0"] = slowSdi;
  options.env["GST_PLUGIN_PATH"] = slowSdi;
  options.env["TOLVAN_TEST_SDI_LIST_MS"] = std::to_string(kListingMs);
  options.env["TOLVAN_ENGINE_FAKE_SDI"] = "1";
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
  options.env["TOLVAN_ENGINE_TEST_STALL_PROBE_MS"] = "5";
  auto engine = std::make_unique<EngineProcess>(options);
  if (!engine->start() || engine->hello()["success"] != true) return nullptr;
  const size_t mark = engine->messageCount();
  auto ok = [&engine](const char* command, const Json& params) {
    const Json answer = engine->call(command, params, 30s);
    if (answer["success"] == true) return true;
    std::fprintf(stderr, "%s: %s\n", command, answer.dump().c_str());
    return false;
  };
  if (!ok("input.addTestSignal", {{"inputId", "sig"}}) ||
      !ok("production.setProgram", {{"inputId", "sig"}}) ||
      !ok("audio.addSource",
          {{"sourceId", "tone"}, {"testTone", {{"frequency", 440}, {"volume", 0.3}}}})) {
    return nullptr;
  }
  const bool playing =
      engine->waitForEvent("pipeline.stateChanged", 30s,
                           [](const Json& data) {
                             return data.value("pipelineId", "") == "production" &&
                                    data.value("state", "") == "playing";
                           },
                           mark)
          .has_value();
  if (!playing || !engine->waitForEvent("capabilities.ready", tolvan::test::kProbes)) {
    std::fprintf(stderr, "Program did not play or the encoder probes did not end\n");
    return nullptr;
  }
  return engine;
}

// What the engine's main thread (whose id is the process's) has had so
// far, in ms, from its scheduler statistics: its time on a processor (the
// main loop's own work, which a loaded machine doesn't lengthen) and its
// time ready to run but waiting for one (the part of a stall that is the
// machine's, or the engine's other threads', taking the processors).
struct ThreadTimes {
  double cpuMs = -1;
  double waitMs = -1;
};
ThreadTimes mainThreadTimes(pid_t pid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return {};
  unsigned long long onCpu = 0, waiting = 0;
  const bool read = std::fscanf(file, "%llu %llu", &onCpu, &waiting) == 2;
  std::fclose(file);
  if (!read) return {};
  return {static_cast<double>(onCpu) / 1e6, static_cast<double>(waiting) / 1e6};
}

// One span's figures: the longest stall the probe logged and the main
// thread's times over it; a stall of -1 when what the span asked for failed.
struct Span {
  int64_t stallMs = -1;
  double mainCpuMs = -1;
  double mainWaitMs = -1;
};

// Runs `act` (true when what it asked for happened; nothing for the floor)
// and measures from its start until it and kSpan have both passed.
template <typename Act>
Span measure(EngineProcess& engine, Act act) {
  const size_t from = engine.logLines().size();
  const ThreadTimes before = mainThreadTimes(engine.pid());
  const auto start = std::chrono::steady_clock::now();
  if (!act()) return {};
  std::this_thread::sleep_until(start + kSpan);
  const ThreadTimes after = mainThreadTimes(engine.pid());
  return {tolvan::test::longestStall(engine, from), after.cpuMs - before.cpuMs,
          after.waitMs - before.waitMs};
}

Span idle(EngineProcess& engine) {
  return measure(engine, [] { return true; });
}

// Each case's runs, in the order the cases first ran.
struct Runs {
  std::string name;
  std::vector<Span> cases;
  std::vector<Span> floors;
};
std::vector<Runs>& allRuns() {
  static std::vector<Runs> all;
  return all;
}

template <typename Value>
Value median(const std::vector<Span>& spans, Value Span::*field) {
  std::vector<Value> values;
  for (const Span& span : spans) values.push_back(span.*field);
  std::sort(values.begin(), values.end());
  return values.empty() ? Value(-1) : values[values.size() / 2];
}

double ratio(double stallMs, double floorMs) {
  return stallMs / std::max(floorMs, kProbeSmallestMs);
}

void report(benchmark::State& state, const std::string& name, Span floor, Span span) {
  if (span.stallMs < 0 || floor.stallMs < 0) {
    state.SkipWithError("the request did not do what it asked");
    return;
  }
  state.counters["stall_ms"] = static_cast<double>(span.stallMs);
  state.counters["floor_ms"] = static_cast<double>(floor.stallMs);
  state.counters["ratio"] =
      ratio(static_cast<double>(span.stallMs), static_cast<double>(floor.stallMs));
  state.counters["goal_ms"] = kGoalMs;
  state.counters["main_cpu_ms"] = span.mainCpuMs;
  state.counters["floor_main_cpu_ms"] = floor.mainCpuMs;
  state.counters["main_wait_ms"] = span.mainWaitMs;
  state.counters["floor_main_wait_ms"] = floor.mainWaitMs;
  auto& all = allRuns();
  auto it =
      std::find_if(all.begin(), all.end(), [&](const Runs& runs) { return runs.name == name; });
  if (it == all.end()) it = all.insert(all.end(), Runs{name, {}, {}});
  it->cases.push_back(span);
  it->floors.push_back(floor);
}

bool answered(EngineProcess& engine, const char* command, const Json& params) {
  const Json answer = engine.call(command, params, 30s);
  if (answer["success"] == true) return true;
  std::fprintf(stderr, "%s: %s\n", command, answer.dump().c_str());
  return false;
}

void SlowSdiListing(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = preparedEngine();
    if (!engine) return state.SkipWithError("the engine was not ready");
    const Span floor = idle(*engine);
    const Span span = measure(*engine, [&] {
      const Json answer = engine->call("devices.listSdiOutputs", Json::object(), 30s);
      return answer["success"] == true && answer["result"]["outputs"].size() == 2;
    });
    report(state, "slow SDI listing", floor, span);
  }
}

void LargeLutLoad(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::string dir = folder();
  const std::string path = dir + "/look.lut";
  for (auto _ : state) {
    if (!writeLut(path, size)) return state.SkipWithError("the LUT was not written");
    auto engine = preparedEngine();
    if (!engine) return state.SkipWithError("the engine was not ready");
    const Span floor = idle(*engine);
    const Span span = measure(*engine, [&] {
      return answered(*engine, "input.setProcessing",
                      {{"inputId", "sig"}, {"lut", {{"path", path}, {"size", size}}}});
    });
    report(state, "LUT of " + std::to_string(size) + " points", floor, span);
  }
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

bool recorded(EngineProcess& engine, const std::string& id, const std::string& path) {
  const size_t mark = engine.messageCount();
  if (!answered(engine, "recording.start", {{"recordingId", id}, {"path", path}})) return false;
  return engine
      .waitForEvent("recording.stateChanged", 30s,
                    [&id](const Json& data) {
                      return data.value("recordingId", "") == id &&
                             data.value("state", "") == "recording";
                    },
                    mark)
      .has_value();
}

bool stopped(EngineProcess& engine, const std::string& id) {
  const size_t mark = engine.messageCount();
  if (!answered(engine, "recording.stop", {{"recordingId", id}})) return false;
  return engine
      .waitForEvent("recording.stateChanged", 60s,
                    [&id](const Json& data) {
                      return data.value("recordingId", "") == id &&
                             data.value("state", "") == "stopped";
                    },
                    mark)
      .has_value();
}

void RecordingStart(benchmark::State& state) {
  const int64_t nth = state.range(0);
  const std::string dir = folder();
  for (auto _ : state) {
    auto engine = preparedEngine();
    if (!engine) return state.SkipWithError("the engine was not ready");
    // Earlier recordings, started and stopped before the measure.
    for (int64_t i = 1; i < nth; ++i) {
      const std::string id = "before-" + std::to_string(i);
      if (!recorded(*engine, id, dir + "/" + id + ".mp4") || !stopped(*engine, id)) {
        return state.SkipWithError("an earlier recording failed");
      }
    }
    const Span floor = idle(*engine);
    const Span span =
        measure(*engine, [&] { return recorded(*engine, "measured", dir + "/measured.mp4"); });
    stopped(*engine, "measured");
    report(state, nth == 1 ? "first recording start" : "later recording start", floor, span);
  }
  g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", dir.c_str());
  (void)std::system(command);
}

void SdiOutputStart(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = preparedEngine();
    if (!engine) return state.SkipWithError("the engine was not ready");
    const Span floor = idle(*engine);
    const Span span = measure(*engine, [&] {
      const size_t mark = engine->messageCount();
      if (!answered(*engine, "output.start",
                    {{"outputId", "card"}, {"kind", "sdi"}, {"deviceId", "fake:0"}})) {
        return false;
      }
      return engine
          ->waitForEvent("output.stateChanged", 30s,
                         [](const Json& data) {
                           return data.value("outputId", "") == "card" &&
                                  data.value("state", "") == "running";
                         },
                         mark)
          .has_value();
    });
    report(state, "SDI output start", floor, span);
  }
}

// Three runs each, each in an engine of its own: on a shared machine one
// span's longest stall is often the machine's, so the summary gives medians.
#define STALL_CASE(name) \
  BENCHMARK(name)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime()
STALL_CASE(SlowSdiListing);
STALL_CASE(LargeLutLoad)->Arg(65)->Arg(129);
STALL_CASE(RecordingStart)->Arg(1)->Arg(2);
STALL_CASE(SdiOutputStart);

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    std::printf("\nlongest main-loop stall, median of the runs (goal: under %.0f ms; floor: the "
                "same engine idle)\n",
                kGoalMs);
    for (const Runs& runs : allRuns()) {
      const int64_t stall = median(runs.cases, &Span::stallMs);
      const int64_t floor = median(runs.floors, &Span::stallMs);
      int64_t worst = 0;
      for (const Span& span : runs.cases) worst = std::max(worst, span.stallMs);
      std::printf("  %-22s %4lld ms  floor %4lld ms  ratio %4.1f  worst %4lld ms  %-7s"
                  "  main thread on a CPU %4.0f ms (idle %4.0f), waiting for one %4.0f ms "
                  "(idle %4.0f)\n",
                  runs.name.c_str(), static_cast<long long>(stall), static_cast<long long>(floor),
                  ratio(static_cast<double>(stall), static_cast<double>(floor)),
                  static_cast<long long>(worst), stall < kGoalMs ? "met" : "NOT met",
                  median(runs.cases, &Span::mainCpuMs), median(runs.floors, &Span::mainCpuMs),
                  median(runs.cases, &Span::mainWaitMs), median(runs.floors, &Span::mainWaitMs));
    }
  };
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kNone, .summary = summary});
}
