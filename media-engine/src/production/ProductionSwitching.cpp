// What Preview and Program show: their inputs and layer lists, Program
// black and the overlays of the three pictures; takes with their transitions
// and their wall-clock times. Every change redraws at once.
#include "production/ProductionEngine.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

std::vector<OverlayLayer> ProductionEngine::alone(const std::optional<std::string>& inputId) {
  if (!inputId) return {};
  OverlayLayer layer;
  layer.inputId = *inputId;
  return {layer};
}

void ProductionEngine::setPreview(const std::optional<std::string>& inputId,
                                  std::optional<std::vector<OverlayLayer>> layers) {
  if (inputId != previewInputId_ && !holdActive_ && !previewLayers_.empty()) {
    // The old Preview stays on screen until the new one is ready.
    heldLayers_ = std::move(previewLayers_);
    previewLayers_.clear();
    holdStartNs_ = steadyNowNs();
    holdActive_ = true;
    holdReleased_ = false;
  }
  previewInputId_ = inputId;
  previewLayers_ = layers ? std::move(*layers) : alone(inputId);
  applyAlphas();
}

namespace {

constexpr guint kFadeTickMs = 16;
constexpr double kRotated = 0.01;  // degrees

gboolean onFadeTimer(gpointer engine) {
  return static_cast<ProductionEngine*>(engine)->onFadeTick() ? G_SOURCE_CONTINUE
                                                              : G_SOURCE_REMOVE;
}

}  // namespace

void ProductionEngine::setProgram(const std::optional<std::string>& inputId,
                                  const std::string& transition, int32_t durationMs,
                                  std::optional<std::vector<OverlayLayer>> layers,
                                  std::optional<std::vector<OverlayLayer>> portraitLayers,
                                  std::optional<double> atMs) {
  if (atMs && *atMs > clock_.epochMs()) {
    // A later take takes this one back from the timer, and moves the
    // sequence on for a job already on its way to the main loop.
    atEpochMs(*atMs, takeTimer_,
              [this, sequence = ++takeSequence_, inputId, transition, durationMs,
               layers = std::move(layers), portraitLayers = std::move(portraitLayers)] {
      if (takeSequence_ != sequence) return;
      setProgram(inputId, transition, durationMs, layers, portraitLayers, std::nullopt);
    });
    return;
  }

  const bool changes = inputId != programInputId_;
  if (changes) {
    ++takeSequence_;
    cancelTimed(takeTimer_);
  }
  std::vector<OverlayLayer> program = layers ? std::move(*layers) : alone(inputId);
  std::vector<OverlayLayer> portrait;
  if (portraitLayers) {
    portrait = std::move(*portraitLayers);
  } else {
    portrait = alone(inputId);
    for (OverlayLayer& layer : portrait) layer.framing = PortraitFraming{};
  }
  if (changes) {
    cancelFade();
    outgoingProgram_.clear();
    outgoingPortrait_.clear();
    if (durationMs > 0 && transition != "cut") {
      outgoingProgram_ = std::move(programLayers_);
      outgoingPortrait_ = std::move(portraitLayers_);
      fadeStartNs_ = clock_.steadyNs();
      fadeDurationMs_ = durationMs;
      transition_ = transition;
      fadeTickTimer_ = g_timeout_add(kFadeTickMs, onFadeTimer, this);
    }
    programInputId_ = inputId;
  }
  // A take to the input already on Program lets a running transition go on
  // towards the new lists.
  programLayers_ = std::move(program);
  portraitLayers_ = std::move(portrait);
  applyAlphas();
}

double ProductionEngine::fadeProgress() const {
  if (!fadeTickTimer_) return 1.0;
  const double elapsedMs = static_cast<double>(clock_.steadyNs() - fadeStartNs_) / 1e6;
  return std::clamp(elapsedMs / std::max(fadeDurationMs_, 1), 0.0, 1.0);
}

bool ProductionEngine::onFadeTick() {
  if (fadeTickTimer_) {
    // Not through fadeProgress: a clock gone backwards counts as early.
    const double elapsedMs = static_cast<double>(clock_.steadyNs() - fadeStartNs_) / 1e6;
    if (elapsedMs / std::max(fadeDurationMs_, 1) < 1.0) {
      applyAlphas();
      return true;
    }
  }
  cancelFade();
  outgoingProgram_.clear();
  outgoingPortrait_.clear();
  applyAlphas();
  return false;
}

void ProductionEngine::cancelFade() {
  if (fadeTickTimer_) g_source_remove(fadeTickTimer_);
  fadeTickTimer_ = 0;
}

bool ProductionEngine::acceptsMerge(const std::string& inputId) const {
  const Input* input = find(inputId);
  return input && std::abs(input->look.rotation) < kRotated;
}

void ProductionEngine::setBlack(bool black) {
  programBlack_ = black;
  applyAlphas();
}

void ProductionEngine::setOverlays(std::vector<OverlayLayer> preview,
                                   std::vector<OverlayLayer> program,
                                   std::vector<OverlayLayer> portrait) {
  previewOverlays_ = std::move(preview);
  programOverlays_ = std::move(program);
  portraitOverlays_ = std::move(portrait);
  applyAlphas();
}

bool ProductionEngine::onOverlay(const Input& input, OutputIndex output) const {
  const std::vector<OverlayLayer>& list = output == kPreview   ? previewOverlays_
                                          : output == kProgram ? programOverlays_
                                                               : portraitOverlays_;
  return std::any_of(list.begin(), list.end(),
                     [&input](const OverlayLayer& layer) { return layer.inputId == input.id; });
}

}  // namespace tolvan
