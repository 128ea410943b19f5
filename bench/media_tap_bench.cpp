// What fanning a buffer out costs per consumer. Each case pushes one buffer
// into a tap with N consumers that only count it (the consumer's own work is
// nothing, so what is measured is the tap's delivery), and reports ns per
// push. The floor is the same push with no consumer; the summary gives the
// cost of each added consumer per buffer, (push(N) - push(0)) / N, beside
// the floor and beside the 33 ms a 30 fps picture has.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <cstdint>
#include <cstdio>
#include <map>

#include "BenchMain.h"
#include "gst/MediaTap.h"

namespace {

std::map<int64_t, double> g_nsPerPush;

void Push(benchmark::State& state) {
  const int64_t consumers = state.range(0);
  tolvan::MediaTap tap;
  uint64_t delivered = 0;
  for (int64_t i = 0; i < consumers; ++i) {
    tap.subscribe([&delivered](GstBuffer*, GstCaps*, uint64_t) { ++delivered; }, i % 2 == 1);
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 1920 * 1080 * 3 / 2, nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=NV12,width=1920,height=1080");
  uint64_t time = 0;
  for (auto _ : state) {
    tap.push(buffer, caps, ++time);
    benchmark::DoNotOptimize(delivered);
  }
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  state.counters["ns_per_push"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (delivered != static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(consumers)) {
    state.SkipWithError("a consumer missed a buffer");
  }
}
BENCHMARK(Push)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto it = run.counters.find("ns_per_push");
      if (it == run.counters.end()) continue;
      const auto slash = run.benchmark_name().find('/');
      // The inverted rate is in seconds per push.
      g_nsPerPush[std::stoll(run.benchmark_name().substr(slash + 1))] = it->second.value * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    const auto floor = g_nsPerPush.find(0);
    if (floor == g_nsPerPush.end()) return;
    std::printf("\nfloor (push to no consumer): %.1f ns\n", floor->second);
    for (const auto& [consumers, ns] : g_nsPerPush) {
      if (consumers == 0) continue;
      const double perConsumer = (ns - floor->second) / static_cast<double>(consumers);
      std::printf("%2lld consumers: %.1f ns per push, %.2f ns per added consumer per buffer "
                  "(%.2fx the floor; %.6f%% of a 30 fps frame interval)\n",
                  static_cast<long long>(consumers), ns, perConsumer, perConsumer / floor->second,
                  perConsumer / (1e9 / 30.0) * 100.0);
    }
  };
  Summary reporter;
  return tolvan::bench::runBenchmarks(argc, argv,
                                      {.gst = tolvan::bench::GstStart::kPlainInit,
                                       .reporter = &reporter,
                                       .summary = summary});
}
