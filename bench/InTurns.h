// Measures every row for every build, the builds in turns within each
// round, so that a change of the machine's load falls on each build alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace tolvan::bench {

// An engine measured: this build's, or another binary.
struct Build {
  std::string label;
  std::string binary;  // empty: the engine built with the benchmark
};

// This build, and with TOLVAN_BENCH_BEFORE naming another engine binary (an
// earlier build) that one, labelled `beforeLabel`, first when `beforeFirst`.
inline std::vector<Build> buildsToCompare(const std::string& beforeLabel = "before",
                                          bool beforeFirst = false) {
  std::vector<Build> builds = {{"this build", ""}};
  if (const char* before = std::getenv("TOLVAN_BENCH_BEFORE"); before && *before) {
    builds.insert(beforeFirst ? builds.begin() : builds.end(), Build{beforeLabel, before});
  }
  return builds;
}

// The middle of `values` (-1 without any).
template <typename Value>
Value medianOf(std::vector<Value> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? Value(-1) : values[values.size() / 2];
}

// runs[build][row] gets one figure a round. Stops at the first row
// `measured` says couldn't be measured and returns its name; empty when
// every row was.
template <typename Figures, typename Row, typename Build, typename Measure, typename Measured>
std::string measureInTurns(int rounds, std::span<const Row> rows, const std::vector<Build>& builds,
                           Measure measure, Measured measured,
                           std::vector<std::vector<std::vector<Figures>>>& runs) {
  runs.assign(builds.size(), std::vector<std::vector<Figures>>(rows.size()));
  for (int round = 0; round < rounds; ++round) {
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t b = 0; b < builds.size(); ++b) {
        const Figures figures = measure(rows[r], builds[b]);
        if (!measured(figures)) return rows[r].name;
        runs[b][r].push_back(figures);
      }
    }
  }
  return {};
}

// A benchmark's one iteration of measureInTurns: it fails naming the first
// row that couldn't be measured playing.
template <typename Figures, typename Row, typename Build, typename Measure, typename Measured>
void runInTurns(benchmark::State& state, int rounds, std::span<const Row> rows,
                const std::vector<Build>& builds, Measure measure, Measured measured,
                std::vector<std::vector<std::vector<Figures>>>& runs) {
  for (auto _ : state) {
    const std::string failed = measureInTurns<Figures>(rounds, rows, builds, measure, measured, runs);
    if (!failed.empty()) {
      return state.SkipWithError(("couldn't measure " + failed + " playing").c_str());
    }
  }
}

}  // namespace tolvan::bench
