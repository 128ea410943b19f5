// The second half of the redraw pass: one input's boxes in one picture put
// on the input's branches there. Boxes needing a crop of their own go on
// cutting branches; a box moving to a branch whose frames don't fit it yet
// leaves the branch that showed its rectangle frozen on its last frame until
// the new one has delivered fitting frames for a short settle time. Each pad
// property is written only when its value changed.
#include "production/ProductionEngine.h"

#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "production/InputFitSize.h"
#include "production/PadStyle.h"
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

namespace {

constexpr double kCropTolerance = 0.005;
constexpr int64_t kFramesLateNs = 400'000'000;

bool differs(const CropFractions& a, const CropFractions& b) {
  return std::abs(a.left - b.left) > kCropTolerance || std::abs(a.right - b.right) > kCropTolerance ||
         std::abs(a.top - b.top) > kCropTolerance || std::abs(a.bottom - b.bottom) > kCropTolerance;
}

bool sameStyle(const PictureStyle& a, const PictureStyle& b) {
  return a.blend == b.blend && a.borderWidth == b.borderWidth && a.borderColor == b.borderColor &&
         a.flipH == b.flipH && a.flipV == b.flipV;
}

}  // namespace

void ProductionEngine::composeBoxes(InputPass& pass, OutputIndex picture, PassScratch& scratch) {
  Input& input = pass.input;
  std::vector<Branch>& branches = input.branches[picture];
  const std::string& name = outputs_[picture].name;
  const bool attached = input.appsrc && production_;
  auto couldNotAdd = [&](const PipelineError& error) {
    log::warning(Subsystem::ENGINE, "Couldn't draw input " + input.id + " once more on " + name +
                                        ": " + error.message);
  };

  // 1. The boxes, lowest first.
  std::vector<Box>& boxes = scratch.boxes;
  boxes.clear();
  size_t wantPlain = 0, wantCutting = 0;
  const std::vector<Draw>& draws = scratch.draws[picture];
  for (size_t k = 0; k < draws.size(); ++k) {
    if (draws[k].layer->inputId != input.id) continue;
    Box box;
    box.draw = &draws[k];
    bool visible = false;
    box.placement = placeLayer(pass.context, *box.draw->layer, picture, &visible);
    if (!visible) continue;
    const bool needsCut = differs(box.placement.crop, pass.shared);
    if (needsCut && pass.rotated) input.cropConflict = true;
    box.cutting = needsCut && !pass.rotated;
    if (picture != kPortrait && pass.window) {
      box.rect = {pass.window->x, pass.window->y, pass.window->width, pass.window->height};
    } else {
      box.rect = {box.placement.x, box.placement.y, box.placement.width, box.placement.height};
    }
    box.zorder = static_cast<uint32_t>(k + 1);
    ++(box.cutting ? wantCutting : wantPlain);
    boxes.push_back(box);
  }

  // 2. Enough branches of each kind.
  for (bool cutting : {false, true}) {
    const size_t wanted = cutting ? wantCutting : wantPlain;
    while (attached) {
      const size_t have = static_cast<size_t>(std::count_if(
          branches.begin(), branches.end(), [&](const Branch& b) { return b.cutting == cutting; }));
      if (have >= wanted) break;
      PipelineError error;
      if (!addBranch(input, picture, true, error, cutting)) {
        couldNotAdd(error);
        if (cutting) input.cropConflict = true;
        break;
      }
    }
  }

  // 3. Each box takes a branch: best one already showing its rectangle.
  std::vector<uint8_t>& taken = scratch.taken;
  std::vector<uint8_t>& kept = scratch.kept;
  taken.assign(branches.size(), 0);
  auto match = [&](int round) {
    for (Box& box : boxes) {
      if (box.branch >= 0 || (round == 3 && !box.draw->holdDraw)) continue;
      for (size_t j = 0; j < branches.size(); ++j) {
        const Branch& b = branches[j];
        if (taken[j] || b.cutting != box.cutting) continue;
        // A new Preview never takes a branch showing the held one.
        if (box.draw->holdDraw && b.alpha > 0.0) continue;
        const bool fits = (round == 1 && b.alpha > 0.0 && b.rect == box.rect) ||
                          (round == 2 && b.alpha > 0.0 && !b.holding) ||
                          (round == 3 && b.rect == box.rect) || round == 4;
        if (!fits) continue;
        box.branch = static_cast<int32_t>(j);
        taken[j] = 1;
        break;
      }
    }
  };
  for (int round = 1; round <= 4; ++round) match(round);
  for (Box& box : boxes) {
    if (box.branch >= 0 || !box.draw->holdDraw || !attached) continue;
    PipelineError error;
    if (!addBranch(input, picture, true, error, box.cutting)) {
      couldNotAdd(error);
      continue;
    }
    box.branch = static_cast<int32_t>(branches.size() - 1);
    taken.push_back(1);
  }
  taken.resize(branches.size(), 0);
  kept.assign(branches.size(), 0);

  // 4. What each cutting branch cuts.
  for (Box& box : boxes) {
    if (box.branch < 0 || !box.cutting) continue;
    Branch& branch = branches[box.branch];
    if (!branch.cut) continue;
    {
      std::lock_guard<std::mutex> lock(branch.cut->mutex);
      branch.cut->crop = extraCrop(box.placement.crop, pass.shared);
      // A branch given up on keeps showing its frames as they are: later
      // passes must not expect that size again.
      const bool gaveUp = branch.lateSize.first >= 1 &&
                          branch.lateSize == std::make_pair(pass.expectedWidth, pass.expectedHeight);
      if (!gaveUp && !(branch.waiting && pass.nowNs - branch.waitingSinceNs >= kFramesLateNs)) {
        branch.lateSize = {0, 0};
        branch.cut->expectedWidth = pass.expectedWidth;
        branch.cut->expectedHeight = pass.expectedHeight;
      }
      branch.cut->apply();
      // Frames of the expected size leave the cut at this size.
      const BranchCut& cut = *branch.cut;
      if (cut.names == &BranchCut::kVideocropNames && cut.ready.load() && cut.applied[0] >= 0) {
        box.cutSize = {cut.frameWidth - cut.applied[0] - cut.applied[1],
                       cut.frameHeight - cut.applied[2] - cut.applied[3]};
      }
    }
    if (!branch.open) {
      branch.cut->redrawRequested.store(false);
      g_object_set(branch.valve, "drop", FALSE, nullptr);
      branch.open = true;
    }
  }

  // 5. Which boxes show. A branch already showing moves to its box at once:
  // its pad draws the frames made for its earlier layout where that layout
  // had them until the first frame that fits comes. Another box whose frames
  // don't fit yet leaves the branch that showed its rectangle before on
  // screen, frozen.
  const int64_t now = pass.nowNs;
  // Ready, a branch's frames are already at its compositor when it places
  // them frame by frame: nothing is left to settle.
  const int64_t settleNs =
      outputs_[picture].placesByFrame ? 0 : static_cast<int64_t>(settleMs()) * 1'000'000;
  bool pending = false;
  for (Box& box : boxes) {
    if (box.branch < 0) continue;
    Branch& branch = branches[box.branch];
    bool ready = false;
    bool showsMeanwhile = false;
    if (branch.cutting) {
      if (box.cutSize.first >= 1) box.fitting = {&box.cutSize, 1};
      ready = (branch.cut && branch.cut->redrawRequested.load() &&
               branch.placement->drewFitting(box.fitting)) ||
              branch.lateSize.first >= 1;
    } else {
      // Frames of the expected size fit, and so do those of the same crop
      // at the scales before (the pipeline fits it to the largest box).
      const bool late = !pass.fitting.empty() && branch.lateSize == pass.fitting.front();
      if (!late) box.fitting = pass.fitting;
      ready = branch.placement->drewFitting(box.fitting);
      showsMeanwhile = branch.alpha > 0.0;
    }
    if (!ready) {
      if (!branch.waiting) {
        branch.waiting = true;
        branch.waitingSinceNs = now;
      }
      if (now - branch.waitingSinceNs >= kFramesLateNs) {
        if (!input.framesWarned) {
          log::warning(Subsystem::ENGINE,
                       "Input " + input.id +
                           ": a box's frames didn't arrive as expected — shown as they are");
          input.framesWarned = true;
        }
        if (branch.cutting && branch.cut) {
          branch.lateSize = {pass.expectedWidth, pass.expectedHeight};
          std::lock_guard<std::mutex> lock(branch.cut->mutex);
          branch.cut->expectedWidth = 0;
          branch.cut->expectedHeight = 0;
          branch.cut->apply();
        } else if (!box.fitting.empty()) {
          branch.lateSize = box.fitting.front();
          box.fitting = {};
        }
        ready = true;
      }
    }
    if (ready) branch.waiting = false;
    ready = ready || showsMeanwhile;

    int32_t previous = -1;
    if (pass.live) {
      for (size_t j = 0; j < branches.size(); ++j) {
        if (!taken[j] && branches[j].alpha > 0.0 && branches[j].rect == box.rect) {
          previous = static_cast<int32_t>(j);
          break;
        }
      }
      // The input's one box moved to another branch and rectangle at once (a
      // re-framing that needs a cut of its own): the branch that showed it
      // stays where it was until the new one's frames are there.
      for (size_t j = 0; previous < 0 && !ready && boxes.size() == 1 && j < branches.size(); ++j) {
        if (!taken[j] && branches[j].alpha > 0.0) previous = static_cast<int32_t>(j);
      }
    }
    if (ready && !branch.shown) {
      branch.shown = true;
      branch.shownSinceNs = now;
    } else if (!ready) {
      branch.shown = false;
    }
    const bool settled = now - branch.shownSinceNs >= settleNs;
    if (picture == kPreview && box.draw->holdDraw && pass.live && (!ready || !settled)) {
      scratch.holdWaiting = true;
    }
    box.shown = ready && ((previous < 0 && !box.draw->holdDraw) || settled);
    // Waiting for frames of a known size, the pad shows the box from the
    // first one, without waiting for this pass to learn of it; a new
    // Preview stays hidden until the hold on the old one ends.
    box.armed = !box.shown && !ready && pass.live && !box.draw->holdDraw && !box.fitting.empty();
    if (!box.shown && previous >= 0) {
      kept[previous] = 1;
      taken[previous] = 1;
      box.previous = previous;
      if (ready) pending = true;
    }
  }
  if (pending) startRedrawTimer(boxWaitTimer_, settleMs());

  // 6. The writes.
  input.placed[picture] = {-1, -1, -1, -1};
  std::vector<const Box*>& takenBy = scratch.takenBy;
  takenBy.assign(branches.size(), nullptr);
  for (const Box& box : boxes) {
    if (box.branch >= 0) takenBy[box.branch] = &box;
  }
  const Box* firstBox = boxes.empty() ? nullptr : &boxes.front();
  // The branches that show first, those that hide after: a picture drawn
  // between the two may show a box twice, never leave it empty.
  for (size_t k = 0; k < 2 * branches.size(); ++k) {
    const size_t j = k % branches.size();
    if ((k < branches.size()) != (takenBy[j] != nullptr || kept[j] != 0)) continue;
    Branch& branch = branches[j];
    holdBranch(branch, kept[j] != 0, pass.expectedWidth, pass.expectedHeight);
    if (kept[j]) {
      // Frozen as it was, until its successor's frames are drawn.
      for (const Box& box : boxes) {
        if (box.previous == static_cast<int32_t>(j) && box.armed) {
          branch.placement->handOver(branches[box.branch].placement);
        }
      }
      continue;
    }
    double alpha = 0.0;
    if (const Box* box = takenBy[j]) {
      const OverlayLayer& layer = *box->draw->layer;
      branch.crop = box->placement.crop;
      if (box->zorder != branch.zorder) {
        g_object_set(branch.pad, "zorder", box->zorder, nullptr);
        branch.zorder = box->zorder;
      }
      branch.rect = box->rect;
      if (box == firstBox) input.placed[picture] = box->rect;
      const PictureStyle style = styleOf(input.look.style, layer.style);
      if (!sameStyle(style, branch.style)) {
        setPadStyle(branch.pad, style);
        if (branch.flip) {
          gst_util_set_object_arg(G_OBJECT(branch.flip), "video-direction",
                                  pad_style::direction(style));
        }
        if (branch.mirror) branch.mirror->set(style);
        branch.style = style;
        branch.borderRefused = false;
      }
      if (pass.live && (box->shown || box->armed)) {
        const double opacity = drawnLook(pass.context, layer, picture).opacity;
        alpha = std::clamp(opacity, 0.0, 1.0) * std::clamp(box->draw->alpha, 0.0, 1.0);
      }
    } else {
      branch.waiting = false;
      branch.shown = false;
      if (branch.cutting && branch.open) {
        g_object_set(branch.valve, "drop", TRUE, nullptr);
        branch.open = false;
      }
    }
    // An armed box shows (and gets its border) once its frames come; until
    // then the composition counts it as not showing.
    const Box* box = takenBy[j];
    const bool armed = box && box->armed;
    drawBorder(picture, branch, armed ? 0.0 : alpha);
    // A blend that can't be weighed shows at full strength or not at all.
    alpha = pad_style::padAlpha(branch.pad, branch.style.blend, alpha);
    // The pad takes its box with the frame it draws next.
    branch.placement->place(branch.pad, {branch.rect, alpha},
                            box ? box->fitting : std::span<const PadPlacement::Size>{});
    branch.alpha = armed ? 0.0 : alpha;
    const bool copy = branch.seen &&
                      pad_style::copied(branch.style.blend, alpha, branch.seen->opaque.load());
    if (copy != branch.copying) {
      pad_style::writeCopied(branch.pad, copy);
      branch.copying = copy;
    }
  }
}

void ProductionEngine::drawBorder(OutputIndex picture, Branch& branch, double alpha) {
  const PictureStyle& style = branch.style;
  if (!branch.border) {
    const bool wanted = alpha > 0.0 && style.borderWidth >= 1 && (style.borderColor >> 24) != 0;
    GstElement* compositor = outputs_[picture].compositor;
    if (!wanted || branch.borderRefused || !production_ || !chosenBackend_ ||
        pad_style::mixerPadsHave(compositor, "border-width")) {
      return;
    }
    PipelineError error;
    branch.border = PictureBorder::add(*production_, compositor, *chosenBackend_,
                                       std::string(GST_OBJECT_NAME(branch.queue)) + "-",
                                       format_.fps, true, error);
    if (!branch.border) {
      // Not tried again until the style changes: the box is drawn without it.
      branch.borderRefused = true;
      log::warning(Subsystem::ENGINE, "Couldn't draw a border on " + outputs_[picture].name +
                                          ": " + error.message);
      return;
    }
  }
  branch.border->draw(branch.rect, style.borderWidth, style.borderColor, branch.zorder, alpha);
}

}  // namespace tolvan
