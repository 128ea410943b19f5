// Short loops through the engine binary, each alone on a 1280x720 30 fps
// Program ("cpu", the file plugins' lean registry), beside the floor
// measured in the same run: a 320x240 PNG shown as a still image. The loops:
// the counted clip (320x240 H.264 and AAC in MP4) between in and out points
// 40 ms apart; a one-picture MP4 and a one-picture WebM, looping; the same
// PNG added as a looping file rather than as an image. Each is short enough
// to be kept: once a whole pass came, its pictures and sound are replayed
// from memory through the input's chain at their times, and nothing of the
// file is sought or decoded again (a pass decoded anew each time cost a seek,
// the decoder's restart and the pictures from the key frame before the in
// point: about three times the still). For each, the engine's CPU over 10 s
// once it has been shown 5 s, while a ping goes every 50 ms, in three rounds
// (medians), and the slowest ping. A span counts only if the file played on
// throughout: it stayed live and never reported its end or a pause, and the
// clip's reported positions stayed inside its stretch. Goals: each within
// 1.2x of the still's CPU, every ping answered within 50 ms.
//
// With TOLVAN_BENCH_BEFORE naming another engine binary (an earlier build),
// every row is measured for both, in turns within each round, and the
// summary gives both side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "InTurns.h"
#include "FloorProcess.h"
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
constexpr double kGoalPingMs = 50.0;

struct Row {
  const char* name;
  Json add;  // "input.addFile" without the id
  // Where its reported positions must stay, when it reports them moving.
  int64_t fromMs = -1;
  int64_t untilMs = -1;
};
std::vector<Row> g_rows;  // the still first: the floor

using tolvan::bench::Build;
std::vector<Build> g_builds;

struct Figures {
  double cores = -1;
  double slowestPingMs = -1;
};
std::vector<std::vector<std::vector<Figures>>> g_runs;  // by build, row, round

Figures measure(const Row& row, const Build& build) {
  const tolvan::bench::FileCpu cpu =
      tolvan::bench::measureFileCpu(build.binary, row.add, kSettle, kMeasured, kPingEvery);
  if (cpu.cores < 0) return {};
  const tolvan::bench::KeptPlaying& kept = cpu.kept;
  const bool inside = row.fromMs < 0 || (kept.lowestMs >= row.fromMs &&
                                         kept.highestMs < row.untilMs);
  if (!kept.playing || !inside) {
    std::fprintf(stderr, "%s (%s) did not play on as asked: %s, positions %lld to %lld ms\n",
                 row.name, build.label.c_str(), kept.playing ? "playing" : "stopped, ended or paused",
                 static_cast<long long>(kept.lowestMs), static_cast<long long>(kept.highestMs));
    return {};
  }
  return {cpu.cores, cpu.slowestPingMs};
}

void ShortLoops(benchmark::State& state) {
  tolvan::bench::runInTurns<Figures>(
      state, kRounds, std::span<const Row>(g_rows), g_builds, measure,
      [](const Figures& figures) { return figures.cores >= 0; }, g_runs);
}
BENCHMARK(ShortLoops)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

double medianCores(const std::vector<Figures>& runs) {
  std::vector<double> cores;
  for (const Figures& run : runs) cores.push_back(run.cores);
  return tolvan::bench::medianOf(cores);
}

double slowestPing(const std::vector<Figures>& runs) {
  double slowest = 0;
  for (const Figures& run : runs) slowest = std::max(slowest, run.slowestPingMs);
  return slowest;
}

void printSummary() {
  if (g_runs.empty() || g_runs[0].empty() || g_runs[0][0].empty()) return;
  for (size_t b = 0; b < g_builds.size(); ++b) {
    std::printf("\n%s: CPU over %lld s on a 1280x720 Program (median of %d), against the still\n",
                g_builds[b].label.c_str(), static_cast<long long>(kMeasured.count()), kRounds);
    const double floor = medianCores(g_runs[b][0]);
    for (size_t r = 0; r < g_rows.size(); ++r) {
      const double cores = medianCores(g_runs[b][r]);
      const double ratio = cores / floor;
      const double ping = slowestPing(g_runs[b][r]);
      const bool met = (r == 0 || ratio <= kGoalRatio) && ping <= kGoalPingMs;
      std::printf("  %-46s %.3f cores  %.2fx  slowest ping %.1f ms  %s\n", g_rows[r].name, cores,
                  ratio, ping, met ? "met" : "NOT MET");
    }
  }
  std::printf("Goals: each loop within %.1fx of the still's CPU, every ping within %.0f ms\n",
              kGoalRatio, kGoalPingMs);
}

bool prepare() {
  g_builds = tolvan::bench::buildsToCompare();
  const std::string png = test::stillPng();
  g_rows = {
      {"still image: a 320x240 PNG (the floor)", {{"path", png}, {"image", true}}},
      {"clip looping between points 40 ms apart",
       {{"path", test::countedClip("mp4")}, {"loop", true}, {"paused", false}, {"inMs", 2000},
        {"outMs", 2040}},
       2000,
       2040},
      {"one-picture MP4, looping",
       {{"path", test::onePictureClip("mp4")}, {"loop", true}, {"paused", false}}},
      {"one-picture WebM, looping",
       {{"path", test::onePictureClip("webm")}, {"loop", true}, {"paused", false}}},
      {"the PNG added as a looping file", {{"path", png}, {"loop", true}, {"paused", false}}},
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
