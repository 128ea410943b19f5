// Controls on one existing input: its gain, which fades its picture and its
// sound along one ramp, now or at a wall-clock time.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "audio/AudioBridge.h"
#include "core/MainLoop.h"

namespace tolvan {

namespace {

constexpr guint kGainTickMs = 16;

// A gain change waiting for its time; it runs only while the input's gain
// sequence still holds its value.
struct ScheduledGain {
  ProductionEngine* engine;
  std::weak_ptr<bool> alive;
  std::string inputId;
  uint64_t sequence;
  double gain;
  int32_t rampMs;
};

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
  if (startAtMs && *startAtMs > clock_.epochMs()) {
    // The timer's job cannot be taken back: a later change moves the
    // sequence on and the job finds it has been superseded.
    auto change =
        std::make_shared<ScheduledGain>(ScheduledGain{this, alive_, id, sequence, gain, rampMs});
    clock_.runAt(*startAtMs, [change] {
      postToMainLoop([change] {
        auto flag = change->alive.lock();
        if (!flag || !*flag) return;
        Input* target = change->engine->find(change->inputId);
        if (!target || target->gainSequence != change->sequence) return;
        change->engine->setGain(change->inputId, change->gain, change->rampMs, std::nullopt);
      });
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
