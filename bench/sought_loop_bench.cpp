// A loop too long to be kept in memory, through the engine binary: a 20 s
// 1920x1080 30 fps H.264 + AAC MP4 looping between 2000 and 4000 ms, each of
// its passes sought again by a flushing seek and its pictures decoded anew
// (its sound, kept from one settled pass, is replayed), beside the floor
// measured in the same run: the same file played straight from its start,
// no loop. Each alone on a 1280x720 30 fps Program ("cpu", the file
// plugins' lean registry); the engine's CPU over 10 s once it has been shown
// 5 s (the loop's sound is kept by then), the straight play still short of
// the file's end. Each span counts only if the file played on throughout:
// the loop's reported positions stay inside its stretch and cover most of
// it, the straight play's run on. Loop and straight alternate five times;
// the summary gives each pair, the medians and the median of the pairs'
// ratios. Goal: the loop at most 1.1x the straight play.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "PairedSpans.h"
#include "ProgramFile.h"
#include "support/TestMedia.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;
namespace test = tolvan::test;
using Clock = std::chrono::steady_clock;

constexpr int kPairs = 5;
constexpr int kClipSeconds = 20;
constexpr int64_t kInMs = 2000;
constexpr int64_t kOutMs = 4000;
constexpr auto kSettle = 5s;
constexpr auto kMeasured = 10s;
constexpr double kGoalRatio = 1.1;

std::string g_clip;
std::vector<double> g_loops, g_straights;  // each pair's, in cores
tolvan::bench::PairedResult g_result;

// The engine's CPU in cores over the measured span while the file plays,
// looping or not; -1 when it failed or did not play on as asked.
double run(bool loop) {
  test::EngineProcess engine(tolvan::bench::programFileOptions());
  Json add = {{"path", g_clip}, {"paused", false}};
  if (loop) {
    add["loop"] = true;
    add["inMs"] = kInMs;
    add["outMs"] = kOutMs;
  }
  const char* name = loop ? "the loop" : "the straight play";
  if (!tolvan::bench::showFileOnProgram(engine, add)) {
    std::fprintf(stderr, "%s: the file was not shown on Program\n", name);
    return -1;
  }
  std::this_thread::sleep_for(kSettle);
  const size_t mark = engine.messageCount();
  const auto from = Clock::now();
  const double before = tolvan::bench::processCpuSeconds(engine.pid());
  std::this_thread::sleep_for(kMeasured);
  const double cpu = tolvan::bench::processCpuSeconds(engine.pid()) - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const tolvan::bench::KeptPlaying kept = tolvan::bench::keptPlaying(engine, mark);
  engine.call("engine.shutdown");
  engine.waitForExit();
  // The watchdog reports a position twice a second: over 10 s a loop
  // shows most of its 2 s stretch, a straight play most of the 10 s.
  const int64_t spanMs = kept.highestMs - kept.lowestMs;
  const bool asAsked =
      kept.playing && kept.lowestMs >= 0 &&
      (loop ? kept.lowestMs >= kInMs && kept.highestMs < kOutMs && spanMs >= (kOutMs - kInMs) / 2
            : spanMs >= 8000);
  if (!asAsked) {
    std::fprintf(stderr, "%s did not play on as asked: %s, positions %lld to %lld ms\n", name,
                 kept.playing ? "playing" : "stopped, ended or paused",
                 static_cast<long long>(kept.lowestMs), static_cast<long long>(kept.highestMs));
    return -1;
  }
  return cpu / seconds;
}

void SoughtLoop(benchmark::State& state) {
  tolvan::bench::runPairs(
      state, kPairs,
      [] {
        const double cores = run(true);
        if (cores >= 0) g_loops.push_back(cores);
        return cores;
      },
      [] {
        const double cores = run(false);
        if (cores > 0) g_straights.push_back(cores);
        return cores;
      },
      {.engineName = "loop_cores", .floorName = "straight_cores",
       .failure = "the file did not play as asked"},
      g_result);
}
BENCHMARK(SoughtLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void printSummary() {
  if (!g_result.done) return;
  std::printf("\nCPU over %lld s on a 1280x720 Program: a %d s 1080p30 H.264 + AAC MP4 looping "
              "%lld-%lld ms beside it played straight\n",
              static_cast<long long>(kMeasured.count()), kClipSeconds,
              static_cast<long long>(kInMs), static_cast<long long>(kOutMs));
  for (size_t i = 0; i < g_loops.size() && i < g_straights.size(); ++i) {
    std::printf("  pair %zu: loop %.3f cores, straight %.3f cores, %.3fx\n", i + 1, g_loops[i],
                g_straights[i], g_loops[i] / g_straights[i]);
  }
  const bool met = g_result.ratio <= kGoalRatio;
  std::printf("SoughtLoop %.3f cores beside straight play %.3f cores: %.3fx (median of %d "
              "pairs; goal at most %.2fx) %s\n",
              g_result.engine, g_result.floor, g_result.ratio, kPairs, kGoalRatio,
              met ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  auto prepare = [] {
    g_clip = test::benchClipMp4(kClipSeconds);
    return true;
  };
  return tolvan::bench::runBenchmarks(argc, argv,
                                      {.gst = tolvan::bench::GstStart::kNone,
                                       .prepare = prepare,
                                       .summary = printSummary});
}
