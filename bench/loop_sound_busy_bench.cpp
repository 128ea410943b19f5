// A looping file's sound in the program mix on a machine busy beyond its
// cores: eight processes spinning beside the engine binary, the toned
// counted clip (H.264 and AAC in MP4) looping a short stretch (100 ms and
// 250 ms: its pictures and sound are kept and replayed from memory) or a
// 2 s one (its sound kept, its pictures decoded and sought every pass), the
// file an audio source of the mix, read from an audio feed (48 kHz mono).
// For each, over 20 s once it has played 3 s, in three rounds (medians):
// the silences in the mix longer than 5 ms, and the buffers of the file's
// sound the mixer took late (its own count, in its pipeline statistics).
// The floor is the 2 s loop in the same run: a short loop's sound falls
// silent, and reaches the mixer late, no more often than the 2 s loop's.
//
// With TOLVAN_BENCH_BEFORE naming another engine binary (an earlier build),
// every row is measured for both, in turns within each round, and the
// summary gives both side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "InTurns.h"
#include "ProgramFile.h"
#include "Spinners.h"
#include "support/CountedTone.h"
#include "support/EngineProcess.h"
#include "support/SoundChecks.h"
#include "support/TestListener.h"
#include "support/TestMedia.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;
namespace test = tolvan::test;

constexpr int kRounds = 3;
constexpr int kSpinners = 8;
constexpr auto kSettle = 3s;
constexpr auto kMeasured = 20s;
constexpr int64_t kSilenceMs = 5;

struct Row {
  const char* name;
  int64_t inMs;
  int64_t outMs;
};
// The 2 s loop first: the floor.
const Row kRows[] = {
    {"a 2 s loop (the floor)", 2000, 4000},
    {"a 250 ms loop", 2000, 2250},
    {"a 100 ms loop", 2000, 2100},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

using tolvan::bench::Build;
std::vector<Build> g_builds;

struct Figures {
  int64_t silences = -1;
  int64_t late = -1;
};
std::vector<std::vector<std::vector<Figures>>> g_runs;  // by build, row, round

// The mixer's latest count of the source's late buffers; -1 before any.
int64_t lateBuffers(const test::EngineProcess& engine, const std::string& source) {
  const std::vector<Json> stats = engine.events("pipeline.stats");
  for (auto it = stats.rbegin(); it != stats.rend(); ++it) {
    const Json& sources = (*it)["sources"];
    if (sources.is_object() && sources.contains(source)) {
      return sources[source].value("lateBuffers", int64_t{-1});
    }
  }
  return -1;
}

Figures measure(const Row& row, const Build& build) {
  Figures out;
  test::EngineProcess engine(tolvan::bench::programFileOptions(build.binary));
  test::TestListener feed;
  const bool started =
      engine.start() && engine.hello()["success"] == true &&
      engine.call("audio.feed", {{"feedId", "mix"}, {"port", feed.port()}, {"token", "tok"},
                                 {"rate", test::kToneRate}, {"channels", 1}})["success"] == true &&
      engine.call("input.addFile", {{"inputId", "in"}, {"path", test::tonedCountedClip("mp4")},
                                    {"paused", false}, {"loop", true}, {"inMs", row.inMs},
                                    {"outMs", row.outMs}})["success"] == true &&
      engine.call("audio.addSource", {{"sourceId", "loop"}, {"input", "in"}})["success"] == true;
  if (!started) return out;
  const std::vector<pid_t> spinners = tolvan::bench::spin(kSpinners);
  std::this_thread::sleep_for(kSettle);
  const size_t from = test::samplesOf(feed.received(0)).size();
  const int64_t lateBefore = std::max<int64_t>(lateBuffers(engine, "loop"), 0);
  std::this_thread::sleep_for(kMeasured);
  const std::vector<int16_t> mix = test::samplesOf(feed.received(0));
  const int64_t lateAfter = lateBuffers(engine, "loop");
  tolvan::bench::stop(spinners);
  engine.call("engine.shutdown");
  engine.waitForExit();
  if (mix.size() <= from || lateAfter < 0) return out;
  out.silences = static_cast<int64_t>(
      test::silences(mix, from, mix.size(), test::kToneRate * kSilenceMs / 1000).size());
  out.late = lateAfter - lateBefore;
  return out;
}

void LoopSoundWhileBusy(benchmark::State& state) {
  tolvan::bench::runInTurns<Figures>(
      state, kRounds, std::span<const Row>(kRows), g_builds, measure,
      [](const Figures& figures) { return figures.silences >= 0; }, g_runs);
}
BENCHMARK(LoopSoundWhileBusy)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int64_t median(const std::vector<Figures>& runs, int64_t Figures::*field) {
  std::vector<int64_t> values;
  for (const Figures& run : runs) values.push_back(run.*field);
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void printSummary() {
  if (g_runs.empty() || g_runs[0].empty() || g_runs[0][0].empty()) return;
  for (size_t b = 0; b < g_builds.size(); ++b) {
    std::printf("\n%s: over %lld s beside %d spinners (median of %d), against the 2 s loop\n",
                g_builds[b].label.c_str(), static_cast<long long>(kMeasured.count()), kSpinners,
                kRounds);
    const int64_t floorSilences = median(g_runs[b][0], &Figures::silences);
    const int64_t floorLate = median(g_runs[b][0], &Figures::late);
    for (size_t r = 0; r < kRowCount; ++r) {
      const int64_t silences = median(g_runs[b][r], &Figures::silences);
      const int64_t late = median(g_runs[b][r], &Figures::late);
      auto ratio = [](int64_t value, int64_t floor) {
        return floor > 0 ? static_cast<double>(value) / static_cast<double>(floor)
                         : value > 0 ? 99.0 : 1.0;
      };
      const bool met = r == 0 || (silences <= floorSilences && late <= floorLate);
      std::printf("  %-24s silences over %lld ms: %4lld (%.2fx)  late buffers: %5lld (%.2fx)  %s\n",
                  kRows[r].name, static_cast<long long>(kSilenceMs),
                  static_cast<long long>(silences), ratio(silences, floorSilences),
                  static_cast<long long>(late), ratio(late, floorLate), met ? "met" : "NOT MET");
    }
  }
  std::printf("Goal: each short loop falls silent and comes late no more often than the 2 s loop\n");
}

bool prepare() {
  g_builds = tolvan::bench::buildsToCompare();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(argc, argv,
                                      {.gst = tolvan::bench::GstStart::kNone,
                                       .prepare = prepare,
                                       .summary = printSummary});
}
