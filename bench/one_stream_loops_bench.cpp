// Loops over a stretch where a file has pictures and no sound, through the
// engine binary, each alone on a 1280x720 30 fps Program ("cpu", the file
// plugins' lean registry), beside the floor measured in the same run: the
// same stretch of the toned counted clip, whose sound runs throughout. The
// loops: a clip whose sound ends at 4.5 s of its 6 looping 5000-5150 ms
// (its pictures kept and replayed) and 5000-5400 ms (decoded each pass),
// and a clip whose sound starts 0.5 s in looping 100-250 and 100-450 ms.
// For each, the engine's CPU over 10 s once it has been shown 5 s, while a
// ping goes every 50 ms, in three rounds (medians). A span counts only if
// the file played on throughout inside its stretch. Goal: each loop within
// 1.2x of its floor's CPU. Its sound, sought pass after pass for nothing,
// once took 1.4 cores against 0.15.
//
// With TOLVAN_BENCH_BEFORE naming another engine binary (an earlier build),
// every row is measured for both, in turns within each round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "InTurns.h"
#include "ProgramFile.h"
#include "support/TestMedia.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;
namespace test = tolvan::test;

constexpr int kRounds = 3;
constexpr auto kSettle = 5s;
constexpr auto kMeasured = 10s;
constexpr auto kPingEvery = 50ms;
constexpr double kGoalRatio = 1.2;

struct Row {
  const char* name;
  std::string path;
  int64_t inMs;
  int64_t outMs;
  // The row this one is judged against (its own index for a floor).
  size_t floor;
};
std::vector<Row> g_rows;

using tolvan::bench::Build;
std::vector<Build> g_builds;

struct Figures {
  double cores = -1;
};
std::vector<std::vector<std::vector<Figures>>> g_runs;  // by build, row, round

Figures measure(const Row& row, const Build& build) {
  const Json add = {{"path", row.path}, {"loop", true}, {"paused", false}, {"inMs", row.inMs},
                    {"outMs", row.outMs}};
  const tolvan::bench::FileCpu cpu =
      tolvan::bench::measureFileCpu(build.binary, add, kSettle, kMeasured, kPingEvery);
  if (cpu.cores < 0) return {};
  const tolvan::bench::KeptPlaying& kept = cpu.kept;
  if (!kept.playing || kept.lowestMs < row.inMs || kept.highestMs >= row.outMs) {
    std::fprintf(stderr, "%s (%s) did not play on as asked: %s, positions %lld to %lld ms\n",
                 row.name, build.label.c_str(), kept.playing ? "playing" : "stopped, ended or paused",
                 static_cast<long long>(kept.lowestMs), static_cast<long long>(kept.highestMs));
    return {};
  }
  return {cpu.cores};
}

void OneStreamLoops(benchmark::State& state) {
  tolvan::bench::runInTurns<Figures>(
      state, kRounds, std::span<const Row>(g_rows), g_builds, measure,
      [](const Figures& figures) { return figures.cores >= 0; }, g_runs);
}
BENCHMARK(OneStreamLoops)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

double medianCores(const std::vector<Figures>& runs) {
  std::vector<double> cores;
  for (const Figures& run : runs) cores.push_back(run.cores);
  return tolvan::bench::medianOf(cores);
}

void printSummary() {
  if (g_runs.empty() || g_runs[0].empty() || g_runs[0][0].empty()) return;
  for (size_t b = 0; b < g_builds.size(); ++b) {
    std::printf("\n%s: CPU over %lld s on a 1280x720 Program (median of %d)\n",
                g_builds[b].label.c_str(), static_cast<long long>(kMeasured.count()), kRounds);
    for (size_t r = 0; r < g_rows.size(); ++r) {
      const double cores = medianCores(g_runs[b][r]);
      if (g_rows[r].floor == r) {
        std::printf("  %-58s %.3f cores  (floor)\n", g_rows[r].name, cores);
        continue;
      }
      const double ratio = cores / medianCores(g_runs[b][g_rows[r].floor]);
      std::printf("  %-58s %.3f cores  %.2fx  %s\n", g_rows[r].name, cores, ratio,
                  ratio <= kGoalRatio ? "met" : "NOT MET");
    }
  }
  std::printf("Goal: each loop without sound within %.1fx of the same loop with sound\n",
              kGoalRatio);
}

bool prepare() {
  g_builds = tolvan::bench::buildsToCompare();
  const std::string toned = test::tonedCountedClip("mp4");
  const std::string early = test::soundEndsEarlyClip();
  const std::string late = test::lateSoundClip();
  g_rows = {
      {"sound throughout, 5000-5150 ms (floor)", toned, 5000, 5150, 0},
      {"sound ended at 4.5 s, 5000-5150 ms (pictures kept)", early, 5000, 5150, 0},
      {"sound throughout, 5000-5400 ms (floor)", toned, 5000, 5400, 2},
      {"sound ended at 4.5 s, 5000-5400 ms (pictures decoded)", early, 5000, 5400, 2},
      {"sound throughout, 100-250 ms (floor)", toned, 100, 250, 4},
      {"sound from 0.5 s, 100-250 ms (pictures kept)", late, 100, 250, 4},
      {"sound throughout, 100-450 ms (floor)", toned, 100, 450, 6},
      {"sound from 0.5 s, 100-450 ms (pictures decoded)", late, 100, 450, 6},
  };
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(argc, argv,
                                      {.gst = tolvan::bench::GstStart::kNone,
                                       .prepare = prepare,
                                       .summary = printSummary});
}
