// A file that stands still hands over no new picture: paused, at its end,
// waiting for a timed start, or on an in point past its end. A new crop,
// look, rotation or fit, which its own pipeline makes, would reach it only
// once it played: meanwhile production drew the old picture into the new box
// (a crop squeezed it) or kept the old look (a focus zoom never showed). Its
// picture is sent through the chain again: a flush back to where it stands,
// paused, prerolls it anew, while the old one stays on screen whole. A timed
// start is cued again at its time. A playing file, a short loop replayed
// from memory too, takes them with its next picture.
#include <algorithm>

#include "core/MainLoop.h"
#include "input/FileContext.h"
#include "input/FileCue.h"
#include "input/FilePosition.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"

namespace tolvan {
namespace {

constexpr int64_t kEarlyNs = 500'000;

}  // namespace

void InputPipeline::chainChanged() {
  if (!fileContext || !started || stopped || source.kind != InputSource::kFile ||
      source.file.image || !pipeline->pipeline || redrawPosted_) {
    return;
  }
  // Production sets a box's crop, fit and rotation one after another: the
  // picture is sent again once, with all of them, after this dispatch. Sent
  // at the first, it crossed the chain with that one alone.
  redrawPosted_ = true;
  postToMainLoop([this, alive = std::weak_ptr<bool>(alive_)] {
    const auto flag = alive.lock();
    if (!flag || !*flag) return;
    redrawPosted_ = false;
    if (!stopped) takeNewSettings();
  });
}

void InputPipeline::takeNewSettings() {
  if (waitsForItsTime() && !cue && cuedAtMs_) {
    cueAt(seekTargetNs, *cuedAtMs_, epochMsNow());
    return;
  }
  // Playing, the next picture takes the settings; so does the picture a
  // playing file's seek brings.
  if (holdsStill() && !awaitingSoughtPicture_) redrawWhereItStands();
}

void InputPipeline::redrawWhereItStands() {
  const int64_t shown = fileContext->shownNs.load();
  // Nothing shown since the last seek: that seek's picture is sent again,
  // so that it carries the latest settings (a burst of looks sent a picture
  // per look, and the last one never came). Before any seek, the first
  // picture comes with the settings.
  if (shown < 0 && !seeked) return;
  // Its picture of the old look is not repeated meanwhile: production, not
  // knowing it from one of the new, drew it into the new box.
  if (frameBridge) frameBridge->forgetLast();
  // At its end it still plays, with nothing left to play: it stays.
  setPipelineState(GST_STATE_PAUSED);
  ++seeks_;
  const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  // Half a millisecond before the picture: MPEG-TS's demuxer found nothing
  // when sought to the start of a file's last picture. The sliver of the
  // picture before is never shown (FileHead.cpp).
  const int64_t position =
      shown >= 0 ? std::max<int64_t>(fileTimeOf(*fileContext, shown) - kEarlyNs, 0) : seekTargetNs;
  seekTargetNs = landingOf(source.file, position);
  seeked = true;
  seekStream(flags, seekTargetNs, trimStopNs());
}

}  // namespace tolvan
