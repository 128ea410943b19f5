// Controls on one existing input: its gain, which fades its picture and its
// sound along one ramp, now or at a wall-clock time.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "audio/AudioBridge.h"

namespace tolvan {

namespace {

constexpr guint kGainTickMs = 16;

gboolean onGainTimer(gpointer engine) {
  return static_cast<ProductionEngine*>(engine)->onGainTick() ? G_SOURCE_CONTINUE
                                                              : G_SOURCE_REMOVE;
}

}  // namespace

bool ProductionEngine::setGain(const std::string& id, double gain, int32_t rampMs,
                               std::optional<double> startAtMs) {
  Input* input = find(id);
  if (!input) return false;
  const uint64_t sequence = ++input->gainSequence;
  cancelTimed(input->gainTimer);
  if (startAtMs && *startAtMs > clock_.epochMs()) {
    // Skipped when a later change moved the sequence on.
    atEpochMs(*startAtMs, input->gainTimer, [this, id, sequence, gain, rampMs] {
      Input* target = find(id);
      if (!target || target->gainSequence != sequence) return;
      setGain(id, gain, rampMs, std::nullopt);
    });
    return true;
  }

  const int64_t now = clock_.steadyNs();
  // An interrupted ramp goes on from where it was.
  input->gainFrom = gainNow(*input, now);
  input->gainTarget = std::clamp(gain, 0.0, 1.0);
  input->gainRampStartNs = now;
  input->gainRampMs = std::max(rampMs, 0);
  if (input->audioBridge) input->audioBridge->setGain(input->gainTarget, input->gainRampMs);
  applyAlphas();
  if (input->gainRampMs > 0 && !gainTickTimer_) {
    gainTickTimer_ = g_timeout_add(kGainTickMs, onGainTimer, this);
  }
  return true;
}

bool ProductionEngine::onGainTick() {
  applyAlphas();
  const int64_t now = clock_.steadyNs();
  for (const auto& input : inputs_) {
    if (input->gainRampMs > 0 &&
        now < input->gainRampStartNs + int64_t{input->gainRampMs} * 1'000'000) {
      return true;
    }
  }
  gainTickTimer_ = 0;
  return false;
}

}  // namespace tolvan
