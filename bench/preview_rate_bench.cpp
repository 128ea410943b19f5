// Program's longest gap between pictures while Preview's rate changes under
// a slowed Program, through the engine binary: every composed frame holds
// one lock for 20 ms (the simulated-hardware compose cost), so the engine
// eases Preview of a 640x360 Program to 15 fps and, with Program steady for
// 2 s, restores it to 30, over and over. Program's pictures come to a frame
// surface (160x90 JPEG) whose records carry each picture's clock time.
//
// Figure: the longest gap between Program's pictures from half a second
// before to two seconds after each rate change (up to four, within two
// minutes; a machine too busy to hold Program steady restores Preview
// seldom). Floor: the longest gap in the 2.5 s of the same slowed Program
// just before each of those windows, when nothing changes. Goal: within
// 1.5x of the floor (a change costs Program nothing; a production rebuild
// costs it a second or more, and is counted).
//
// The composition backend is "gl" unless TOLVAN_BENCH_COMPOSITION names
// another; TOLVAN_BENCH_ENGINE names another engine binary, to measure an
// older build the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/FrameEngine.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;
using tolvan::test::EngineOptions;
using tolvan::test::EngineProcess;
using tolvan::test::TestListener;

constexpr int kChanges = 4;
// The window around each change, and the equal one just before it.
constexpr uint64_t kBeforeNs = 500'000'000;
constexpr uint64_t kAfterNs = 2'000'000'000;
constexpr uint64_t kWindowNs = kBeforeNs + kAfterNs;

uint64_t steadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

size_t linesWith(const EngineProcess& engine, const std::string& text) {
  size_t count = 0;
  for (const Json& line : engine.logLines()) {
    count += line.value("message", "").find(text) != std::string::npos;
  }
  return count;
}

// The longest gap between consecutive picture times that ends inside
// [from, to].
uint64_t longestGap(const std::vector<uint64_t>& times, uint64_t from, uint64_t to) {
  uint64_t longest = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] >= from && times[i] <= to) longest = std::max(longest, times[i] - times[i - 1]);
  }
  return longest;
}

void BM_ProgramGapWhilePreviewRateChanges(benchmark::State& state) {
  const char* backend = std::getenv("TOLVAN_BENCH_COMPOSITION");
  const char* binary = std::getenv("TOLVAN_BENCH_ENGINE");
  double changeMs = -1, floorMs = -1, failures = 0, changeCount = 0;
  for (auto _ : state) {
    EngineOptions options;
    if (binary) options.binary = binary;
    options.logLevel = "info";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = backend ? backend : "gl";
    options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = "gpu-ms=20";
    options.env["TOLVAN_ENGINE_TEST_PREVIEW_RESTORE_S"] = "2";
    EngineProcess engine(std::move(options));
    if (!engine.start() || engine.hello()["success"] != true) break;
    engine.call("production.configure", {{"width", 640}, {"height", 360}});
    engine.call("input.addTestSignal", {{"inputId", "cam"}, {"width", 640}, {"height", 360}});
    if (!tolvan::test::waitForInputState(engine, "cam", "live", 30s)) break;
    engine.call("production.setProgram", {{"inputId", "cam"}});
    TestListener listener;
    engine.call("surface.frames", {{"surfaceId", "program"},
                                   {"port", listener.port()},
                                   {"token", "tok"},
                                   {"width", 160},
                                   {"height", 90}},
                30s);

    // When each change's log line arrived, on the clock the pictures'
    // times are read on (both monotonic).
    std::vector<uint64_t> changes;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (changes.size() < kChanges && std::chrono::steady_clock::now() < deadline) {
      if (tolvan::test::eventually(
              [&] { return linesWith(engine, "Preview at ") > changes.size(); }, 10s)) {
        changes.push_back(steadyNs());
      }
    }
    if (changes.empty()) break;
    // Two more seconds of pictures after the last change.
    std::this_thread::sleep_for(2s);

    std::vector<uint64_t> times;
    for (const tolvan::test::FrameRecord& record :
         tolvan::test::recordsOf(listener.received(0))) {
      times.push_back(record.time);
    }
    uint64_t during = 0, before = 0;
    for (const uint64_t at : changes) {
      during = std::max(during, longestGap(times, at - kBeforeNs, at + kAfterNs));
      before = std::max(before, longestGap(times, at - kBeforeNs - kWindowNs, at - kBeforeNs));
    }
    changeMs = static_cast<double>(during) / 1e6;
    floorMs = static_cast<double>(before) / 1e6;
    failures = static_cast<double>(linesWith(engine, "Production failed"));
    changeCount = static_cast<double>(changes.size());
  }
  if (changeMs < 0 || floorMs <= 0) {
    state.SkipWithError("the engine never changed Preview's rate");
    return;
  }
  state.counters["change_gap_ms"] = changeMs;
  state.counters["floor_gap_ms"] = floorMs;
  state.counters["ratio"] = changeMs / floorMs;
  state.counters["changes"] = changeCount;
  state.counters["production_failures"] = failures;
}

BENCHMARK(BM_ProgramGapWhilePreviewRateChanges)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
