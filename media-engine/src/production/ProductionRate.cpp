// Preview's rate, eased while Program falls behind its own: Preview runs at
// Program's rate over a divisor of 1, 2 or 4, raised after three slow
// seconds in a row and halved again once Program has been steady for a
// while, unless a recording or output takes Preview at its full rate.
#include "production/ProductionEngine.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "core/Log.h"
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

namespace {

constexpr int64_t kSettleMs = 5000;  // nothing is judged before this much playing
constexpr double kSteadyShare = 0.97;
constexpr int32_t kSlowSecondsToEase = 3;
constexpr int32_t kMaxDivisor = 4;
constexpr int32_t kMaxRestoreAfterS = 960;
// A slowdown this soon after a restore doubles the next wait.
constexpr int64_t kSoonAfterRestoreNs = 30'000'000'000;
// This long after the last restore the wait returns to its base.
constexpr int64_t kRestoreForgottenNs = 960'000'000'000;

// Program's measured rate this second; none without its measure point.
std::optional<double> programFps(const Json& stats) {
  if (!stats.is_object()) return std::nullopt;
  const auto points = stats.find("points");
  if (points == stats.end() || !points->is_object()) return std::nullopt;
  const auto program = points->find("program");
  if (program == points->end()) return std::nullopt;
  if (!program->is_object()) return 0.0;
  const auto fps = program->find("fps");
  return fps != program->end() && fps->is_number() ? fps->get<double>() : 0.0;
}

double numberOr(const Json& record, const char* key, double fallback) {
  if (!record.is_object()) return fallback;
  const auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::pair<int32_t, int32_t> ProductionEngine::previewRate() const {
  const int32_t divisor = std::max(previewDivisor_, 1);
  const int32_t g = std::max(std::gcd(format_.fps, divisor), 1);
  return {format_.fps / g, divisor / g};
}

void ProductionEngine::watchProgramRate(Json& stats, double seconds) {
  const auto [rateNum, rateDen] = previewRate();
  if (stats.is_object() || stats.is_null()) {
    stats["previewFps"] = static_cast<double>(rateNum) / static_cast<double>(rateDen);
  }

  const std::optional<double> measured = programFps(stats);
  const double fps = measured.value_or(0.0);
  const int32_t nominal = format_.fps;
  // Measured on every pass, so the inputs' baselines stay current.
  std::vector<SlowdownLog::InputSecond> inputSeconds =
      measureInputs(stats, seconds, fps >= kSteadyShare * nominal);
  if (!measured || numberOr(stats, "playingMs", 0) < kSettleMs) return;

  slowdownLog_->second(fps, nominal, inputSeconds, metricsProvider ? metricsProvider() : Json());

  const int64_t now = clock_.steadyNs();
  if (fps < kSlowdownThreshold * nominal) {
    steadySeconds_ = 0;
    const int32_t before = slowSeconds_++;
    if (before < kSlowSecondsToEase - 1 || previewDivisor_ > kMaxDivisor - 1 ||
        previewTap_->hasFullRateConsumers()) {
      return;
    }
    if (lastRestoreNs_ && now - *lastRestoreNs_ < kSoonAfterRestoreNs) {
      restoreAfterS_ = std::min(restoreAfterS_ * 2, kMaxRestoreAfterS);
    }
    lastRestoreNs_.reset();
    setPreviewDivisor(previewDivisor_ * 2, "Program at " + printed("%.1f", fps) + " of " +
                                               std::to_string(nominal) + " fps");
    return;
  }

  slowSeconds_ = 0;
  if (fps < kSteadyShare * nominal) return;
  if (lastRestoreNs_ && now - *lastRestoreNs_ > kRestoreForgottenNs) {
    restoreAfterS_ = baseRestoreAfterS_;
    lastRestoreNs_.reset();
  }
  if (previewDivisor_ == 1) return;
  if (++steadySeconds_ < restoreAfterS_) return;
  lastRestoreNs_ = now;
  setPreviewDivisor(previewDivisor_ / 2,
                    "Program steady for " + std::to_string(restoreAfterS_) + " s");
}

void ProductionEngine::setPreviewDivisor(int32_t divisor, const std::string& reason) {
  divisor = std::clamp(divisor, 1, kMaxDivisor);
  slowSeconds_ = 0;
  steadySeconds_ = 0;
  if (divisor == previewDivisor_) return;
  previewDivisor_ = divisor;
  const auto [rateNum, rateDen] = previewRate();
  log::info(Subsystem::ENGINE,
            "Preview at " + printed("%.4g", static_cast<double>(rateNum) / rateDen) + " fps (" +
                reason + ")");

  // Without a production pipeline the next build takes the stored divisor.
  GstElement* filter = outputs_[kPreview].capsFilter;
  if (!filter) return;
  GstCaps* caps = nullptr;
  g_object_get(filter, "caps", &caps, nullptr);
  if (!caps) return;
  GstCaps* changed = gst_caps_copy(caps);
  gst_caps_unref(caps);
  gst_caps_set_simple(changed, "framerate", GST_TYPE_FRACTION, rateNum, rateDen, nullptr);
  g_object_set(filter, "caps", changed, nullptr);
  gst_caps_unref(changed);
}

}  // namespace tolvan
