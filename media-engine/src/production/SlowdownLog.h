// Plain-English report lines about periods in which Program fell short of
// its frame rate: one when a slowdown begins, one every 30 slow seconds while
// it lasts and one when it ends, naming the inputs that fell behind, the
// frames production had no room for and the engine's peak load. It knows
// nothing of pipelines, only the once-a-second figures handed to it, and runs
// on the caller's thread; the sink is called synchronously.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace tolvan {

class SlowdownLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // One input's figures for one second.
  struct InputSecond {
    std::string id;
    std::string label;  // "\"Name\" (kind)" or "id (kind)"
    double fps = 0;
    double nominalFps = 0;  // 0: not known yet
    double longestWaitMs = 0;
    uint64_t drops = 0;  // frames dropped on the way into production
    bool onProgram = false;
    bool rateBound = false;  // expected to hold its nominal rate
  };

  // One input's totals over the seconds in which it was behind.
  struct InputTotal {
    std::string label;
    bool onProgram = false;
    int32_t secondsBehind = 0;
    double fpsSum = 0;
    double nominalFps = 0;
    double lowestFps = 0;
    double longestWaitMs = 0;
  };

  // The aggregate of slow seconds.
  struct Slowdown {
    int32_t seconds = 0;
    int32_t nominalFps = 0;
    double fpsSum = 0;
    double lowestFps = 0;
    std::map<std::string, InputTotal> inputs;  // by input id; behind at least once
    uint64_t drops = 0;
    std::optional<double> cpuPeak;
    std::optional<double> systemCpuPeak;
    std::optional<double> gpuPeak;
    std::string gpuName;
  };

  // Program counts as slow below `threshold` x its nominal rate.
  SlowdownLog(double threshold, Sink sink);

  // One second of Program's measured and nominal rate, the inputs' figures
  // and the process metrics (may be null).
  void second(double fps, int32_t nominalFps, const std::vector<InputSecond>& inputs,
              const Json& metrics);
  // Ends an open slowdown with a report naming `reason`; nothing when none
  // is open.
  void close(const std::string& reason);

  double threshold() const { return threshold_; }
  const std::optional<Slowdown>& current() const { return current_; }

  static bool behind(const InputSecond& input);
  static void add(Slowdown& slowdown, double fps, int32_t nominalFps,
                  const std::vector<InputSecond>& inputs, const Json& metrics);
  // "<average> fps on average, lowest <lowest>, of <nominal>"
  static std::string figures(const Slowdown& slowdown);
  // The sentences naming what was behind, the dropped frames and the load;
  // `opening` chooses the wording of a slowdown's first line.
  static std::string causes(const Slowdown& slowdown, bool opening);

 private:
  double threshold_;
  Sink sink_;
  std::optional<Slowdown> current_;
};

}  // namespace tolvan
