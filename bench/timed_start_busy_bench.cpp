// The waiting picture of a timed start on a machine busy beyond its cores:
// sixteen processes spinning beside the engine binary (8 cores: two to a
// core), the counted clip (each picture carries its number) playing live on
// a 320x240 Program ("cpu", the file plugins' lean registry), read from a
// Program frame surface. Thirty times in each container: a timed start of
// picture 90, 1.5 s ahead. From the request's answer until that time
// Program must show the cued picture once it is decoded, and before that
// only what stood before the request, never the file playing on; at the
// time it plays from there. Reported: the runs that held (goal: 30 of 30),
// and how long after the answer the cued picture came (median and most).
// The floor is the machine itself: the same runs with nothing spinning.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "Spinners.h"
#include "core/TimedActions.h"
#include "support/CountedFrames.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/FrameRecords.h"
#include "support/JpegPicture.h"
#include "support/LeanRegistry.h"
#include "support/TestListener.h"
#include "support/TestMedia.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;
namespace test = tolvan::test;

constexpr int kRuns = 30;
constexpr int kSpinners = 16;
constexpr int kCued = 90;
constexpr double kLeadMs = 1500;

struct Figures {
  int held = 0;
  int runs = 0;
  std::vector<double> cuedAfterMs;
  std::vector<std::string> faults;
};

struct Row {
  std::string container;
  bool busy;
  Figures figures;
};
std::vector<Row> g_rows;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each picture the surface sent from `fromNs` on: (time, number; -1 when
// it tells none).
std::vector<std::pair<int64_t, int>> picturesFrom(const test::TestListener& listener,
                                                  int64_t fromNs) {
  std::vector<std::pair<int64_t, int>> found;
  for (const test::FrameRecord& record : test::recordsOf(listener.received(0))) {
    if (static_cast<int64_t>(record.time) < fromNs) continue;
    const std::optional<int> number = test::countedFrameNumber(test::JpegPicture(record.jpeg));
    found.emplace_back(static_cast<int64_t>(record.time), number ? *number : -1);
  }
  return found;
}

void measure(Row& row) {
  test::EngineOptions options;
  options.logLevel = "warning";
  options.leanRegistry = false;
  options.env = test::fileRegistryEnv();
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
  test::EngineProcess engine(options);
  test::TestListener listener;
  if (!engine.start() || engine.hello()["success"] != true ||
      engine.call("production.configure", {{"width", test::kCountedWidth},
                                           {"height", test::kCountedHeight},
                                           {"fps", 30}})["success"] != true ||
      engine.call("input.addFile", {{"inputId", "f"},
                                    {"path", test::countedClip(row.container)},
                                    {"loop", true},
                                    {"paused", false}})["success"] != true ||
      !test::waitForInputState(engine, "f", "live", 60s) ||
      engine.call("production.setProgram", {{"inputId", "f"}})["success"] != true ||
      engine.call("surface.frames", {{"surfaceId", "p"}, {"source", "program"},
                                     {"width", test::kCountedWidth},
                                     {"height", test::kCountedHeight}, {"fps", 60},
                                     {"quality", 90}, {"port", listener.port()},
                                     {"token", "tok"}})["success"] != true) {
    row.figures.faults.push_back("the engine didn't start the clip");
    return;
  }
  const std::vector<pid_t> spinners =
      row.busy ? tolvan::bench::spin(kSpinners) : std::vector<pid_t>{};
  for (int run = 0; run < kRuns; ++run) {
    // The file plays on between runs.
    std::this_thread::sleep_for(1s);
    const double atMs = tolvan::epochMsNow() + kLeadMs;
    const int64_t atNs = steadyNs() + static_cast<int64_t>(kLeadMs * 1e6);
    const int64_t askedNs = steadyNs();
    const Json answer = engine.call("input.setPlayback", {{"inputId", "f"},
                                                          {"positionMs", kCued * 1000 / 30},
                                                          {"paused", false},
                                                          {"startAtMs", atMs}});
    if (answer.value("success", false) != true) {
      row.figures.faults.push_back("run " + std::to_string(run) + ": not answered");
      continue;
    }
    while (steadyNs() < atNs + 300'000'000) std::this_thread::sleep_for(10ms);
    ++row.figures.runs;
    const std::vector<std::pair<int64_t, int>> seen = picturesFrom(listener, askedNs);
    // Until the time less a frame's slack: the wait.
    const int64_t waitEnds = atNs - 33'000'000;
    std::optional<int64_t> cuedAt;
    std::string fault;
    const int before = seen.empty() ? -1 : seen.front().second;
    for (const auto& [at, number] : seen) {
      if (at >= waitEnds) break;
      if (number == kCued) {
        if (!cuedAt) cuedAt = at;
        continue;
      }
      if (cuedAt) fault = "picture " + std::to_string(number) + " after the cued one";
      if (!cuedAt && number > before + 1) fault = "it played on to " + std::to_string(number);
    }
    if (!cuedAt) fault = "the cued picture never showed while it waited";
    if (!fault.empty()) {
      // What showed instead: the first pictures after the request, at
      // their times from it.
      fault += ":";
      for (size_t i = 0; i < seen.size() && i < 12; ++i) {
        fault += " " + std::to_string(seen[i].second) + "@" +
                 std::to_string((seen[i].first - askedNs) / 1'000'000);
      }
    }
    if (fault.empty()) {
      ++row.figures.held;
      row.figures.cuedAfterMs.push_back(static_cast<double>(*cuedAt - askedNs) / 1e6);
    } else {
      row.figures.faults.push_back("run " + std::to_string(run) + ": " + fault);
    }
  }
  tolvan::bench::stop(spinners);
  engine.call("engine.shutdown");
  engine.waitForExit();
}

void TimedStartsWhileBusy(benchmark::State& state) {
  for (auto _ : state) {
    for (Row& row : g_rows) measure(row);
  }
}
BENCHMARK(TimedStartsWhileBusy)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void printSummary() {
  std::printf("\nThe waiting picture of a timed start (%d runs each; picture %d, %.1f s ahead)\n",
              kRuns, kCued, kLeadMs / 1000);
  for (Row& row : g_rows) {
    std::vector<double>& after = row.figures.cuedAfterMs;
    std::sort(after.begin(), after.end());
    std::printf("  %-4s %-22s held %d of %d", row.container.c_str(),
                row.busy ? "beside 16 spinners" : "alone (the floor)", row.figures.held,
                row.figures.runs);
    if (!after.empty()) {
      std::printf("; the cued picture %.0f ms after the request (median), %.0f at most",
                  after[after.size() / 2], after.back());
    }
    std::printf("  %s\n", row.busy && row.figures.held < kRuns ? "NOT MET" : "");
    for (size_t i = 0; i < row.figures.faults.size() && i < 5; ++i) {
      std::printf("      %s\n", row.figures.faults[i].c_str());
    }
  }
  std::printf("Goal: held in %d runs of %d beside the spinners\n", kRuns, kRuns);
}

bool prepare() {
  // TOLVAN_BENCH_CONTAINER names one container to measure alone.
  const char* only = std::getenv("TOLVAN_BENCH_CONTAINER");
  for (const char* container : {"mp4", "mkv", "webm", "ts"}) {
    if (only && std::string(only) != container) continue;
    g_rows.push_back({container, false, {}});
    g_rows.push_back({container, true, {}});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(argc, argv,
                                      // The surface's JPEGs are decoded here.
                                      {.gst = tolvan::bench::GstStart::kPlainInit,
                                       .prepare = prepare,
                                       .summary = printSummary});
}
