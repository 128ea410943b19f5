// What Preview and Program show: their inputs and layer lists, Program
// black and the overlays of the three pictures. Every change redraws at
// once. Takes switch at once; a transition or a time to take at is not
// honoured yet.
#include "production/ProductionEngine.h"

#include <algorithm>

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

void ProductionEngine::setProgram(const std::optional<std::string>& inputId,
                                  const std::string& transition, int32_t durationMs,
                                  std::optional<std::vector<OverlayLayer>> layers,
                                  std::optional<std::vector<OverlayLayer>> portraitLayers,
                                  std::optional<double> atMs) {
  // Transitions and timed takes come later: every take is a cut, now.
  (void)transition;
  (void)durationMs;
  (void)atMs;
  const bool changes = inputId != programInputId_;
  if (changes) ++takeSequence_;
  std::vector<OverlayLayer> program = layers ? std::move(*layers) : alone(inputId);
  std::vector<OverlayLayer> portrait;
  if (portraitLayers) {
    portrait = std::move(*portraitLayers);
  } else {
    portrait = alone(inputId);
    for (OverlayLayer& layer : portrait) layer.framing = PortraitFraming{};
  }
  if (changes) {
    if (fadeTickTimer_) g_source_remove(fadeTickTimer_);
    fadeTickTimer_ = 0;
    outgoingProgram_.clear();
    outgoingPortrait_.clear();
    programInputId_ = inputId;
  }
  programLayers_ = std::move(program);
  portraitLayers_ = std::move(portrait);
  applyAlphas();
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
