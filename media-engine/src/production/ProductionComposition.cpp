// The redraw pass: which layers each picture draws, and for every input the
// crop its own pipeline applies for all of its boxes and its rotation,
// before its boxes are put on branches (ProductionBoxes.cpp). The pass keeps
// nothing of its own between runs: it works everything out again from the
// switching state, the inputs and their branches, and writes only what
// changed.
#include "production/ProductionEngine.h"

#include <algorithm>
#include <cmath>

#include "production/InputFitSize.h"
#include "production/ProductionInternal.h"
#include "production/Transition.h"

namespace tolvan {

using namespace production_detail;

namespace {

constexpr double kRotated = 0.01;  // degrees
constexpr int64_t kHoldLimitNs = 500'000'000;
constexpr int32_t kMinRecheckMs = 10;

struct RedrawTimer {
  ProductionEngine* engine;
  std::weak_ptr<bool> alive;
  guint* id;
};

void deleteRedrawTimer(gpointer data) { delete static_cast<RedrawTimer*>(data); }

gboolean onRedrawTimer(gpointer data) {
  auto* timer = static_cast<RedrawTimer*>(data);
  auto flag = timer->alive.lock();
  if (flag && *flag) {
    *timer->id = 0;
    timer->engine->applyAlphas();
  }
  return G_SOURCE_REMOVE;
}

bool isOf(const Draw& draw, const std::string& id) { return draw.layer->inputId == id; }

void lowerTo(CropFractions& shared, const CropFractions& crop) {
  shared.left = std::min(shared.left, crop.left);
  shared.right = std::min(shared.right, crop.right);
  shared.top = std::min(shared.top, crop.top);
  shared.bottom = std::min(shared.bottom, crop.bottom);
}

bool sameRect(const Placement& a, const Placement& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The boxes of one side of a running transition, each with the side's
// alpha; moved and scaled about the picture centre when the transition moves
// its boxes.
void drawWithSide(std::vector<Draw>& to, const std::vector<OverlayLayer>& layers,
                  const TransitionPlacement& side, bool moving, bool primary,
                  std::vector<OverlayLayer>& copies) {
  // A single box added to what it replaces lights up where both are bright.
  const bool plus = side.plus && layers.size() == 1;
  for (const OverlayLayer& layer : layers) {
    if (!plus && !moving) {
      to.push_back({&layer, side.alpha, primary, false});
      continue;
    }
    OverlayLayer& box = copies.emplace_back(layer);
    box.x = (layer.x - 0.5) * side.scale + 0.5 + side.offset;
    box.y = (layer.y - 0.5) * side.scale + 0.5;
    box.width = layer.width * side.scale;
    box.height = layer.height * side.scale;
    if (plus && (layer.style.blend.empty() || layer.style.blend == "normal")) {
      box.style.blend = "plus";
    }
    to.push_back({&box, side.alpha, primary, false});
  }
}

}  // namespace

void ProductionEngine::applyAlphas() {
  // A redraw asked for while one runs is the next run of the loop.
  if (composing_) {
    composeAgain_ = true;
    return;
  }
  if (!scratch_) scratch_ = std::make_unique<PassScratch>();
  composing_ = true;
  bool again = true;
  while (again) {
    composeAgain_ = false;
    again = composeOnce() || composeAgain_;
  }
  composing_ = false;
}

bool ProductionEngine::composeOnce() {
  PassScratch& scratch = *scratch_;
  const bool holdWasActive = holdActive_;
  buildDrawLists(scratch);
  scratch.holdWaiting = false;
  for (auto& input : inputs_) composeInput(*input, scratch, steadyNowNs());
  if (!holdWasActive) return false;

  if (!holdReleased_) {
    if (!scratch.holdWaiting || steadyNowNs() - holdStartNs_ >= kHoldLimitNs) {
      // One pass shows the new Preview and hides the held one ...
      holdReleased_ = true;
      return true;
    }
    startRedrawTimer(holdRecheckTimer_, std::max(1000 / std::max(format_.fps, 1), kMinRecheckMs));
    return false;
  }
  // ... the next draws without the held layers.
  holdReleased_ = false;
  heldLayers_.clear();
  holdActive_ = false;
  if (holdRecheckTimer_) g_source_remove(holdRecheckTimer_);
  holdRecheckTimer_ = 0;
  return true;
}

void ProductionEngine::buildDrawLists(PassScratch& scratch) {
  for (auto& list : scratch.draws) list.clear();
  scratch.copies.clear();
  auto add = [](std::vector<Draw>& to, const std::vector<OverlayLayer>& layers, double alpha,
                bool primary, bool holdDraw) {
    for (const OverlayLayer& layer : layers) to.push_back({&layer, alpha, primary, holdDraw});
  };

  std::vector<Draw>& preview = scratch.draws[kPreview];
  if (holdActive_) {
    add(preview, heldLayers_, holdReleased_ ? 0.0 : 1.0, false, false);
    add(preview, previewLayers_, holdReleased_ ? 1.0 : 0.0, false, true);
  } else {
    add(preview, previewLayers_, 1.0, false, false);
  }
  add(preview, previewOverlays_, 1.0, false, false);

  // Black draws nothing on Program, overlays included.
  if (programBlack_) return;
  std::vector<Draw>& program = scratch.draws[kProgram];
  std::vector<Draw>& portrait = scratch.draws[kPortrait];
  const bool portraitBuilt = outputs_[kPortrait].compositor != nullptr;
  if (!fading()) {
    add(program, programLayers_, 1.0, true, false);
  } else {
    const double t = fadeProgress();
    const TransitionSides sides = transitionSides(transition_, t);
    const bool moving = movesBoxes(transition_);
    std::optional<std::vector<MergeDraw>> merged;
    if (transition_ == "merge") {
      merged = mergeTake(outgoingProgram_, programLayers_, t,
                         [this](const std::string& id) { return acceptsMerge(id); });
    }
    // Every copy fits without growing the list the draws point into.
    scratch.copies.reserve((merged ? merged->size()
                                   : outgoingProgram_.size() + programLayers_.size()) +
                           (portraitBuilt ? outgoingPortrait_.size() + portraitLayers_.size() : 0));
    if (merged) {
      for (MergeDraw& draw : *merged) {
        scratch.copies.push_back(std::move(draw.layer));
        program.push_back({&scratch.copies.back(), draw.alpha, draw.incoming, false});
      }
    } else {
      drawWithSide(program, outgoingProgram_, sides.outgoing, moving, false, scratch.copies);
      drawWithSide(program, programLayers_, sides.incoming, moving, true, scratch.copies);
    }
    if (portraitBuilt) {
      drawWithSide(portrait, outgoingPortrait_, sides.outgoing, moving, false, scratch.copies);
      drawWithSide(portrait, portraitLayers_, sides.incoming, moving, false, scratch.copies);
    }
  }
  add(program, programOverlays_, 1.0, true, false);
  if (portraitBuilt) {
    if (!fading()) add(portrait, portraitLayers_, 1.0, false, false);
    add(portrait, portraitOverlays_, 1.0, false, false);
  }
}

double ProductionEngine::gainNow(const Input& input, int64_t nowNs) const {
  if (input.gainRampMs <= 0) return input.gainTarget;
  const double t = std::clamp(static_cast<double>(nowNs - input.gainRampStartNs) / 1e6 /
                                  input.gainRampMs,
                              0.0, 1.0);
  return input.gainFrom + (input.gainTarget - input.gainFrom) * t;
}

int32_t ProductionEngine::settleMs() const {
  constexpr int32_t kMinSettleMs = 20;
  return std::max(2000 / std::max(format_.fps, 1), kMinSettleMs);
}

void ProductionEngine::startRedrawTimer(guint& id, int32_t ms) {
  if (id) return;
  id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), onRedrawTimer,
                          new RedrawTimer{this, alive_, &id}, deleteRedrawTimer);
}

void ProductionEngine::setDrawnElsewhere(const std::string& owner,
                                         std::map<std::string, std::pair<int32_t, int32_t>> sizes) {
  const auto found = drawnElsewhere_.find(owner);
  if (sizes.empty()) {
    if (found == drawnElsewhere_.end()) return;
    drawnElsewhere_.erase(found);
  } else {
    if (found != drawnElsewhere_.end() && found->second == sizes) return;
    drawnElsewhere_[owner] = std::move(sizes);
  }
  applyAlphas();
}

void ProductionEngine::composeInput(Input& input, PassScratch& scratch, int64_t nowNs) {
  const auto [w0, h0] = sizeOf(input);
  const CompositionBackend* backend =
      buildingBackend_ ? buildingBackend_ : (chosenBackend_ ? &*chosenBackend_ : nullptr);
  const bool ownCompositor =
      backend && backend->compositor && std::string_view(backend->compositor) == "tolvancompositor";

  InputPass pass(input);
  pass.nowNs = nowNs;
  pass.live = input.state == "live" && input.signal.value_or(true);
  pass.rotated = std::abs(input.look.rotation) >= kRotated;
  pass.moving = fading() && movesBoxes(transition_);
  LayerContext& context = pass.context;
  context.own = &input.look;
  // Gain ramps run on the engine's clock, which tests move by hand.
  context.gain = gainNow(input);
  context.sourceWidth = w0;
  context.sourceHeight = h0;
  // Boxes a transition moves off the picture are drawn whole and clipped by
  // the compositor: cut to the picture, their crop would change at every
  // tick, and the frames cut a few ticks before would be stretched into the
  // boxes of now.
  context.cutToPicture = !pass.rotated && !ownCompositor && !pass.moving;
  context.program = format_;
  context.portrait = formatOf(kPortrait);
  const bool portraitBuilt = outputs_[kPortrait].compositor != nullptr;

  // The primary placement: Program's own boxes first, else Preview's.
  const Draw* primary = nullptr;
  for (const Draw& draw : scratch.draws[kProgram]) {
    if (!isOf(draw, input.id)) continue;
    if (!primary) primary = &draw;
    if (draw.primary) {
      primary = &draw;
      break;
    }
  }
  OutputIndex primaryPicture = kProgram;
  if (!primary) {
    primaryPicture = kPreview;
    for (const Draw& draw : scratch.draws[kPreview]) {
      if (isOf(draw, input.id)) {
        primary = &draw;
        break;
      }
    }
  }
  Placement first;
  if (primary) first = placeLayer(context, *primary->layer, primaryPicture, nullptr);

  // The crop the input's pipeline applies for all its boxes: the least that
  // any visible box needs on each side; boxes needing more cut it themselves.
  std::vector<Placement>& shown = scratch.shown;
  shown.clear();
  if (!primary) {
    // Drawn nowhere, it is ready to be drawn as its own look places it.
    shown.push_back(placeInput(input.look, format_, w0, h0, false, nullptr));
    pass.shared = shown.back().crop;
  } else {
    pass.shared = first.crop;
    if (!pass.rotated) {
      for (OutputIndex p : {kProgram, kPreview, kPortrait}) {
        if (p == kPortrait && !portraitBuilt) continue;
        for (const Draw& draw : scratch.draws[p]) {
          if (!isOf(draw, input.id)) continue;
          bool visible = false;
          const Placement placed = placeLayer(context, *draw.layer, p, &visible);
          if (!visible) continue;
          shown.push_back(placed);
          lowerTo(pass.shared, placed.crop);
          // A merging box's crop lies between its two ends: the shared crop
          // stays at what both need, not changed by every tick.
          if (p != kPortrait && draw.layer->mergeFrom) {
            const OverlayLayer* from = draw.layer->mergeFrom.get();
            for (const OverlayLayer* end : {from, draw.layer}) {
              lowerTo(pass.shared, placeInput(layerLook(input.look, *end, context.gain), format_,
                                              w0, h0, context.cutToPicture, nullptr)
                                       .crop);
            }
          }
        }
      }
    }
  }
  input.sharedCrop = pass.shared;
  // The next request may put the input whole on any picture, at once and
  // without notice (a cut or a take without layers of their own, a
  // transition's end, a re-framing): its picture is never delivered smaller
  // than its own look needs to fill each one (the portrait frames it to
  // cover), so a box that grows is drawn from frames already at hand, never
  // from frames scaled for the box it had.
  for (OutputIndex p : builtOutputs()) {
    InputLook whole = input.look;
    whole.x = whole.y = 0.0;
    whole.width = whole.height = 1.0;
    if (p == kPortrait) whole.fit = "cover";
    shown.push_back(placeInput(whole, formatOf(p), w0, h0, false, nullptr));
  }
  // Scenes draw what the pipeline delivers, cropped by themselves.
  for (const auto& [owner, sizes] : drawnElsewhere_) {
    const auto size = sizes.find(input.id);
    if (size == sizes.end()) continue;
    Placement& elsewhere = shown.emplace_back();
    elsewhere.width = size->second.first;
    elsewhere.height = size->second.second;
    elsewhere.crop = pass.shared;
  }

  if (InputPipeline* pipeline = input.pipeline.get()) {
    pipeline->setCrop(pass.shared.left, pass.shared.right, pass.shared.top, pass.shared.bottom);
    // A turned input is scaled to its box by its rotation.
    auto [fitWidth, fitHeight] = pass.rotated ? std::pair(0, 0) : fitFor(shown, pass.shared);
    if (fading() && fitWidth >= 1 && pipeline->fitWidth >= 1) {
      // Boxes a transition moves change size at every tick: the picture
      // grows with them, and shrinks only once they rest.
      fitWidth = std::max(fitWidth, pipeline->fitWidth);
      fitHeight = std::max(fitHeight, pipeline->fitHeight);
    }
    pipeline->setFit(fitWidth, fitHeight);
    // A rotated input drawn once, or always at one place, is cut to that
    // window by its own pipeline.
    std::optional<PixelRect> window;
    if (primary && pass.rotated) {
      window = PixelRect{first.x, first.y, first.width, first.height};
      for (OutputIndex p : {kProgram, kPreview}) {
        for (const Draw& draw : scratch.draws[p]) {
          if (!window || !isOf(draw, input.id)) continue;
          const Placement placed = placeInput(layerLook(input.look, *draw.layer, context.gain),
                                              format_, w0, h0, false, nullptr);
          if (!sameRect(placed, first)) window.reset();
        }
      }
    }
    const PictureStyle& style = input.look.style;
    double degrees = style.flipH == style.flipV ? input.look.rotation : -input.look.rotation;
    if (degrees <= -180.0) degrees += 360.0;
    pipeline->setRotation(degrees, primary ? first.contentWidth : 0.0,
                          primary ? first.contentHeight : 0.0, window, format_.width,
                          format_.height);
  }
  input.cropConflict = false;

  if (const InputPipeline* pipeline = input.pipeline.get();
      pipeline && pipeline->rotationDegrees == 0.0 && pipeline->outputWidth >= 1 &&
      pipeline->outputHeight >= 1) {
    pass.expectedWidth = pipeline->outputWidth;
    pass.expectedHeight = pipeline->outputHeight;
    pass.fitting = pipeline->sizesOfCropInEffect();
  } else if (pipeline && pipeline->fitCaps && !pipeline->turnedSizes().empty()) {
    // A turned picture is told from an unturned one by its size: frames of
    // the look before are drawn where its box had them, never stretched
    // into the turned box.
    pass.expectedWidth = pipeline->turnedSizes().front().first;
    pass.expectedHeight = pipeline->turnedSizes().front().second;
    pass.fitting = pipeline->turnedSizes();
  }
  if (input.pipeline) pass.window = input.pipeline->visibleWindow;

  for (OutputIndex p : {kPreview, kProgram, kPortrait}) {
    if (p != kPortrait || portraitBuilt) composeBoxes(pass, p, scratch);
  }
}

}  // namespace tolvan
