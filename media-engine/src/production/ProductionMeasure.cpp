// The once-a-second measurement of every live input in production: frames
// delivered, the longest wait between them, frames dropped on the way in
// and the rate the input should hold, for the slowdown reports.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

namespace {

// An input whose signal came back this recently may still be settling.
constexpr int64_t kSignalSettleNs = 10'000'000'000;
// The weight of the newest second in a learned rate.
constexpr double kLearnWeight = 0.2;

const char* kindWord(const InputSource& source) {
  switch (source.kind) {
    case InputSource::kCapture:
      return source.device.backend == "platform" ? "camera" : "capture";
    case InputSource::kTestSignal:
      return "testSignal";
    case InputSource::kFile:
      return source.file.image ? "image" : "file";
    case InputSource::kShared:
      return "graphic";
    case InputSource::kScreen:
      return "screen";
    case InputSource::kNdi:
      return "ndi";
    case InputSource::kNetwork:
      return "network";
    case InputSource::kMirror:
      return "virtual";
    default:
      return "input";
  }
}

std::string sourceName(const InputSource& source) {
  switch (source.kind) {
    case InputSource::kCapture:
      return source.device.name;
    case InputSource::kFile: {
      const std::string& path = source.file.path;
      // Both separators count, so "C:\clips\intro.mp4" gives "intro.mp4". A path that ends in one
      // gives an empty name, and inputLabel then shows the id.
      const size_t slash = path.find_last_of("/\\");
      return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    case InputSource::kShared:
      return source.shared.name;
    case InputSource::kScreen:
      return source.screen.name;
    case InputSource::kNdi:
      return source.ndi.name;
    case InputSource::kNetwork:
      return source.network.name;
    default:
      return {};
  }
}

// A running total, not a rate: the count the statistics hold under "input:" and the id, plus the
// overruns of the input's branch queues. A missing, non-integer or negative count adds nothing.
uint64_t totalDrops(const ProductionEngine::Input& input, const Json& drops) {
  uint64_t total = 0;
  const auto counted = drops.find("input:" + input.id);
  if (counted != drops.end() && counted->is_number_integer() && counted->get<int64_t>() > 0) {
    total = counted->get<uint64_t>();
  }
  for (const auto& list : input.branches) {
    for (const ProductionBranch& branch : list) {
      if (branch.stats) total += branch.stats->overruns.load(std::memory_order_relaxed);
    }
  }
  return total;
}

// A counter that has started again reads lower than before; unsigned subtraction would then wrap
// to a huge number. From 90 to 120 gives 30, from 90 to 5 gives 0.
uint64_t increase(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

std::string ProductionEngine::inputLabel(const Input& input) {
  const std::string name = sourceName(input.source);
  return (name.empty() ? input.id : "\"" + name + "\"") + " (" + kindWord(input.source) + ")";
}

// Tells whether the input owes a steady rate this second. Sources that may fall silent never do,
// and others are let off while their signal is absent or has just returned.
bool ProductionEngine::rateBound(const Input& input, int64_t nowNs) {
  const InputSource& source = input.source;
  if (source.kind == InputSource::kScreen || source.kind == InputSource::kNdi ||
      source.kind == InputSource::kMirror) {
    return false;
  }
  // An unset signal passes this test and the next, so a source that reports none is still bound.
  if (input.signal == false) return false;
  if (input.signal == true && input.signalSinceNs > 0 &&
      nowNs - input.signalSinceNs < kSignalSettleNs) {
    return false;
  }
  // Still images skip this test, so paused and ended do not release them.
  if (source.kind == InputSource::kFile && !source.file.image) {
    // The file settings hold the current paused state.
    if (source.file.paused || input.ended) return false;
  }
  return true;
}

// Each call closes one interval and opens the next by storing the counters it read. An input needs
// an earlier measurement and must be live to be listed, so its first call only sets the baseline.
std::vector<SlowdownLog::InputSecond> ProductionEngine::measureInputs(const Json& stats,
                                                                      double seconds,
                                                                      bool steady) {
  const int64_t now = clock_.steadyNs();
  static const Json kNoDrops = Json::object();
  const Json* drops = &kNoDrops;
  if (stats.is_object()) {
    const auto it = stats.find("drops");
    if (it != stats.end() && it->is_object()) drops = &*it;
  }

  std::vector<SlowdownLog::InputSecond> out;
  for (auto& record : inputs_) {
    Input& input = *record;
    if (!input.appsrc || !input.frameBridge) continue;
    FrameBridge& bridge = *input.frameBridge;
    const uint64_t frames = bridge.frames.load();
    // Reading and clearing in one step keeps a wait recorded by another thread from being lost in
    // between. It happens before the live check, so waits from an opening do not carry into the
    // first live second.
    const int64_t longestNs = bridge.longestIntervalNs.exchange(0);
    const uint64_t dropsNow = totalDrops(input, *drops);

    InputMeasurement& m = input.measurement;
    // A copy, because the baseline moves on even for inputs skipped below. One that goes live
    // later is then compared with the previous call, not with a much older count.
    const InputMeasurement before = m;
    m.lastFrameCount = frames;
    m.lastDropCount = dropsNow;
    m.measured = true;
    if (seconds <= 0 || !before.measured || input.state != "live") continue;

    SlowdownLog::InputSecond second;
    second.id = input.id;
    second.label = inputLabel(input);
    // From 1,500 to 1,550 frames in 2 s gives 25.
    second.fps = static_cast<double>(increase(frames, before.lastFrameCount)) / seconds;
    second.longestWaitMs = static_cast<double>(longestNs) / 1e6;
    // The wait still running counts too: a last frame 700 ms ago reports at least 700, even if the
    // longest interval recorded was 40.
    if (const int64_t last = bridge.lastArrivalNs.load(); last > 0) {
      second.longestWaitMs = std::max(second.longestWaitMs, static_cast<double>(now - last) / 1e6);
    }
    second.drops = increase(dropsNow, before.lastDropCount);
    second.onProgram = input.placed[kProgram][2] >= 1 || onOverlay(input, kProgram);
    second.rateBound = rateBound(input, now);

    const double capsFps = bridge.fps.load();
    // A graphic's caps rate is not used; it is held to its learned rate instead.
    const bool capsRate = capsFps > 0 && input.source.kind != InputSource::kShared;
    // Seconds that are unsteady or not bound leave the learned rate as it was. The first value is
    // taken whole, then each new one moves it by a fifth: 50 followed by a second at 40 gives 0.8
    // × 50 + 0.2 × 40 = 48.
    if (steady && second.rateBound) {
      m.learnedFps = m.learnedFps <= 0 ? second.fps
                                       : (1 - kLearnWeight) * m.learnedFps +
                                             kLearnWeight * second.fps;
    }
    // Stays 0 while the caps give no rate and nothing has been learned yet.
    second.nominalFps = capsRate ? capsFps : m.learnedFps;
    out.push_back(std::move(second));
  }
  return out;
}

}  // namespace tolvan
