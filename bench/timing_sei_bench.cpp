// The timing SEI search on a 1 MB keyframe access unit (delimiter, parameter
// sets, four 256 KB slices of escaped random bytes, as a sliced encoder
// writes them), with the SEI near its start and with none, beside the floor:
// a plain memchr-driven scan for start codes over the same buffer, measured
// in the same run.
//
// Counters: us_per_unit; x_floor = us_per_unit / the floor's (goal for the
// full search without SEI: at most 2).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "network/TimingSei.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kSliceBytes = 256 * 1024;

// Slice data as an encoder leaves it: no start code inside.
void appendEscapedRandom(Bytes& out, std::size_t count, std::mt19937& random) {
  int zeros = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<uint8_t>(random());
    if (zeros >= 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

Bytes keyframe(bool withSei) {
  std::mt19937 random(36);
  Bytes unit = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10,
                0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78,
                0x00, 0x00, 0x00, 0x01, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  if (withSei) {
    const Bytes sei = tolvan::network::buildTimingSeiNal({1234, 5'000'000'000, 5'020'000'000});
    unit.insert(unit.end(), sei.begin(), sei.end());
  }
  for (int slice = 0; slice < 4; ++slice) {
    unit.insert(unit.end(), {0x00, 0x00, 0x01, 0x65, 0x88, 0x84});
    appendEscapedRandom(unit, kSliceBytes, random);
  }
  return unit;
}

std::size_t countStartCodes(const uint8_t* data, std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 2;
  while (i < size) {
    const auto* hit = static_cast<const uint8_t*>(std::memchr(data + i, 1, size - i));
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(hit - data);
    if (data[i - 1] == 0 && data[i - 2] == 0) ++count;
    ++i;
  }
  return count;
}

std::map<std::string, double> g_usPerUnit;

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["us_per_unit"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void StartCodeScan(benchmark::State& state) {
  const Bytes unit = keyframe(false);
  for (auto _ : state) benchmark::DoNotOptimize(countStartCodes(unit.data(), unit.size()));
  if (countStartCodes(unit.data(), unit.size()) != 7) state.SkipWithError("wrong start codes");
  report(state, unit.size());
}
BENCHMARK(StartCodeScan);

void FindWithSeiNearStart(benchmark::State& state) {
  const Bytes unit = keyframe(true);
  for (auto _ : state) benchmark::DoNotOptimize(tolvan::network::findTimingSei(unit.data(), unit.size()));
  if (!tolvan::network::findTimingSei(unit.data(), unit.size())) state.SkipWithError("not found");
  report(state, unit.size());
}
BENCHMARK(FindWithSeiNearStart);

void FindWithoutSei(benchmark::State& state) {
  const Bytes unit = keyframe(false);
  for (auto _ : state) benchmark::DoNotOptimize(tolvan::network::findTimingSei(unit.data(), unit.size()));
  if (tolvan::network::findTimingSei(unit.data(), unit.size())) state.SkipWithError("found");
  report(state, unit.size());
}
BENCHMARK(FindWithoutSei);

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("us_per_unit");
      if (run.error_occurred || it == run.counters.end()) continue;
      // The inverted rate is in seconds per million units: microseconds.
      g_usPerUnit[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    const double floor = g_usPerUnit["StartCodeScan"];
    if (floor <= 0) return;
    std::printf("\nfloor (memchr start-code scan of 1 MB): %.1f us\n", floor);
    for (const char* name : {"FindWithSeiNearStart", "FindWithoutSei"}) {
      std::printf("%-22s %8.2f us  x_floor %.2f%s\n", name, g_usPerUnit[name],
                  g_usPerUnit[name] / floor,
                  std::string(name) == "FindWithoutSei" ? "  (goal: at most 2)" : "");
    }
  };
  Summary reporter;
  return tolvan::bench::runBenchmarks(
      argc, argv,
      {.gst = tolvan::bench::GstStart::kNone, .reporter = &reporter, .summary = summary});
}
