/*
 * Sorts each second into slow or not and words the report lines. second() folds a slow second into
 * current_, whose presence is what marks a slowdown as open. The opening line is worded from an
 * aggregate of that single second, later lines from the running one, so both share add() and
 * causes(). Both ways of ending move the aggregate out and empty current_ before the sink is
 * called.
 */
#include "production/SlowdownLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolvan {
namespace {

// An input counts as behind below this share of its rate, whatever
// threshold Program is held to.
constexpr double kBehindShare = 0.9;
constexpr double kBehindMarginFps = 2.0;
constexpr double kBehindWaitFrames = 3000.0;  // ms x fps: three frames' time
// Floor for fast inputs: three frames at 60 fps last just 50 ms, so 100 ms applies, while 25 fps
// gives 120 ms.
constexpr double kMinBehindWaitMs = 100.0;
constexpr int32_t kReportEverySeconds = 30;
constexpr size_t kNamedInputs = 3;

std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", 1, value);
  return text;
}

// Rounded halves away from zero, without decimals.
std::string whole(double value) {
  char text[64];
  // Adding 0.0 turns a negative zero into a plain one, so -0.3 prints as "0" and not "-0".
  std::snprintf(text, sizeof text, "%.*f", 0, std::round(value) + 0.0);
  return text;
}

double average(double sum, int32_t count) { return count > 0 ? sum / count : 0.0; }

// A missing or non-numeric figure leaves the peak unset, and loadSentence() then leaves it out
// instead of reporting 0%.
void raise(std::optional<double>& peak, const Json& metrics, const char* key) {
  const auto it = metrics.find(key);
  if (it == metrics.end() || !it->is_number()) return;
  peak = std::max(peak.value_or(0.0), it->get<double>());
}

std::string inputsSentence(const SlowdownLog::Slowdown& slowdown, bool opening) {
  if (slowdown.inputs.empty()) {
    return opening ? "No input fell behind, so composing Program was the slow part."
                   : "No input fell behind in that time, so composing Program was the slow part.";
  }
  // The pointers refer into the map, which stays unchanged here. They start in id order, and the
  // stable sort keeps that order for ties.
  std::vector<const SlowdownLog::InputTotal*> totals;
  for (const auto& entry : slowdown.inputs) totals.push_back(&entry.second);
  // Longest behind first, then the one furthest below its own rate.
  std::stable_sort(totals.begin(), totals.end(), [](const auto* a, const auto* b) {
    if (a->secondsBehind != b->secondsBehind) return a->secondsBehind > b->secondsBehind;
    // Compares shares, not rates: with equal seconds behind, 27 of 60 fps (0.45) comes before 20
    // of 25 (0.8). The division is sound for totals built by add(), since behind() rejects rates
    // of zero or less.
    return average(a->fpsSum, a->secondsBehind) / a->nominalFps <
           average(b->fpsSum, b->secondsBehind) / b->nominalFps;
  });

  std::string text = "Behind: ";
  for (size_t i = 0; i < totals.size() && i < kNamedInputs; ++i) {
    const SlowdownLog::InputTotal& total = *totals[i];
    if (i > 0) text += "; ";
    text += total.label;
    if (total.onProgram) text += " on Program";
    text += " ";
    if (opening) {
      // The opening aggregate holds one second, so the sum is that second's rate.
      text += "gave " + whole(total.fpsSum) + " of its " + whole(total.nominalFps) + " fps";
    } else {
      text += "for " + std::to_string(total.secondsBehind) + " of " +
              std::to_string(slowdown.seconds) + " s, " +
              whole(average(total.fpsSum, total.secondsBehind)) + " of its " +
              whole(total.nominalFps) + " fps on average, lowest " + whole(total.lowestFps);
    }
    if (total.longestWaitMs > 0) {
      text += ", longest wait between frames " + whole(total.longestWaitMs) + " ms";
    }
  }
  if (totals.size() > kNamedInputs) {
    text += "; and " + std::to_string(totals.size() - kNamedInputs) + " more";
  }
  return text + ".";
}

// Starts with a space so that causes() can append it directly, and is empty when no peak is known.
// The whole PC's figure appears only beside the engine's own.
std::string loadSentence(const SlowdownLog::Slowdown& slowdown, bool opening) {
  std::string parts;
  if (slowdown.cpuPeak) {
    parts = "processor " + whole(*slowdown.cpuPeak) + "%";
    if (slowdown.systemCpuPeak) parts += " (whole PC " + whole(*slowdown.systemCpuPeak) + "%)";
  }
  if (slowdown.gpuPeak) {
    if (!parts.empty()) parts += ", ";
    parts += "graphics card " + whole(*slowdown.gpuPeak) + "% (" + slowdown.gpuName + ")";
  }
  if (parts.empty()) return {};
  return std::string(" Engine load") + (opening ? ": " : " at most: ") + parts + ".";
}

}  // namespace

SlowdownLog::SlowdownLog(double threshold, Sink sink)
    : threshold_(threshold), sink_(std::move(sink)) {}

// Two separate tests: too few frames over the second, or one long gap. At 30 fps the first needs
// less than 27 fps; at 10 fps the margin decides, so 8 fps counts and 8.5 does not.
bool SlowdownLog::behind(const InputSecond& input) {
  if (!input.rateBound || input.nominalFps <= 0) return false;
  const bool short_ = input.fps < kBehindShare * input.nominalFps &&
                      input.nominalFps - input.fps >= kBehindMarginFps;
  // Catches a freeze that the second's count hides: 57 of 60 fps passes the first test, but a wait
  // of 100 ms still counts as behind.
  const bool stalled =
      input.longestWaitMs >= std::max(kBehindWaitFrames / input.nominalFps, kMinBehindWaitMs);
  return short_ || stalled;
}

void SlowdownLog::add(Slowdown& slowdown, double fps, int32_t nominalFps,
                      const std::vector<InputSecond>& inputs, const Json& metrics) {
  // The first second must set the minimum, because the initial 0 would otherwise never be beaten.
  // This has to run before the count goes up.
  if (slowdown.seconds == 0 || fps < slowdown.lowestFps) slowdown.lowestFps = fps;
  ++slowdown.seconds;
  slowdown.nominalFps = nominalFps;
  slowdown.fpsSum += fps;

  for (const InputSecond& input : inputs) {
    // Counted before the check below, so drops of inputs that held their rate are included.
    slowdown.drops += input.drops;
    if (!behind(input)) continue;
    // Entries arise only here, after the check, so an empty map means that no input fell behind.
    InputTotal& total = slowdown.inputs[input.id];
    total.lowestFps =
        total.secondsBehind == 0 ? input.fps : std::min(total.lowestFps, input.fps);
    ++total.secondsBehind;
    total.label = input.label;
    // Stays true once the input was on Program in a second it was behind, whereas label and
    // nominal rate follow the latest such second.
    total.onProgram = total.onProgram || input.onProgram;
    total.fpsSum += input.fps;
    total.nominalFps = input.nominalFps;
    total.longestWaitMs = std::max(total.longestWaitMs, input.longestWaitMs);
  }

  if (!metrics.is_object()) return;
  raise(slowdown.cpuPeak, metrics, "cpuPercent");
  raise(slowdown.systemCpuPeak, metrics, "systemCpuPercent");
  const auto gpu = metrics.find("gpu");
  if (gpu == metrics.end() || !gpu->is_object()) return;
  for (const auto& [name, value] : gpu->items()) {
    if (!value.is_number()) continue;
    const double percent = value.get<double>();
    // The name moves together with the peak, so the report names the busiest entry; on a tie the
    // earlier one stays.
    if (!slowdown.gpuPeak || percent > *slowdown.gpuPeak) {
      slowdown.gpuPeak = percent;
      slowdown.gpuName = name;
    }
  }
}

// The average weighs every slow second equally: 20, 22 and 27 fps give 23.0, lowest 20.0.
std::string SlowdownLog::figures(const Slowdown& slowdown) {
  return oneDecimal(average(slowdown.fpsSum, slowdown.seconds)) + " fps on average, lowest " +
         oneDecimal(slowdown.lowestFps) + ", of " + std::to_string(slowdown.nominalFps);
}

std::string SlowdownLog::causes(const Slowdown& slowdown, bool opening) {
  std::string text = inputsSentence(slowdown, opening);
  if (slowdown.drops > 0) {
    text += " Production had no room for " + std::to_string(slowdown.drops) +
            " of the inputs' frames.";
  }
  return text + loadSentence(slowdown, opening);
}

void SlowdownLog::second(double fps, int32_t nominalFps, const std::vector<InputSecond>& inputs,
                         const Json& metrics) {
  // Without a nominal rate the second is ignored: it neither lengthens nor ends an open slowdown.
  if (nominalFps < 1) return;
  if (fps < threshold_ * nominalFps) {
    // Kept apart from current_ so that the opening line can be worded before this second is added
    // to the running totals below.
    Slowdown thisSecond;
    add(thisSecond, fps, nominalFps, inputs, metrics);
    if (!current_) {
      current_.emplace();
      sink_("Program slowed: " + oneDecimal(fps) + " of " + std::to_string(nominalFps) +
            " fps. " + causes(thisSecond, true));
    }
    add(*current_, fps, nominalFps, inputs, metrics);
    // The opening second counts as the first, so this fires at 30, 60, 90 and so on, never
    // together with the opening line.
    if (current_->seconds % kReportEverySeconds == 0) {
      sink_("Program still slow after " + std::to_string(current_->seconds) +
            " s: " + figures(*current_) + ". " + causes(*current_, false));
    }
    return;
  }
  if (!current_) return;
  const Slowdown ended = std::move(*current_);
  // Moving the value out leaves the optional engaged, so it must be reset, or the next good second
  // would report an ending again.
  current_.reset();
  sink_("Program back to its " + std::to_string(nominalFps) + " fps after " +
        std::to_string(ended.seconds) + " s slow: " + figures(ended) + ". " +
        causes(ended, false));
}

// Used when the slowdown is cut off instead of recovering; the unfinished stretch since the last
// report is included in the totals.
void SlowdownLog::close(const std::string& reason) {
  if (!current_) return;
  const Slowdown ended = std::move(*current_);
  current_.reset();
  sink_("Program slow for " + std::to_string(ended.seconds) + " s until " + reason + ": " +
        figures(ended) + ". " + causes(ended, false));
}

}  // namespace tolvan
