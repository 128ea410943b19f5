// A file that stands still hands over no new picture: paused, at its end,
// waiting for a timed start, or on an in point past its end. A new crop,
// look, rotation or fit, which its own pipeline makes, would reach it only
// once it played: meanwhile production drew the old picture into the new box
// (a crop squeezed it) or kept the old look (a focus zoom never showed). Its
// picture is sent through the chain again: a flush back to where it stands,
// paused, prerolls it anew, while the old one stays on screen whole. A timed
// start is cued again at its time; a short loop played from memory takes
// the new settings from a pass decoded anew.
#include <algorithm>

#include "core/MainLoop.h"
#include "input/FileContext.h"
#include "input/FileCue.h"
#include "input/FilePosition.h"
#include "input/InputPipeline.h"
#include "input/LoopReplay.h"
#include "production/FrameBridge.h"

namespace tolvan {
namespace {

constexpr int64_t kEarlyNs = 500'000;
// Time enough for a seek and the decoding of a short loop's pictures.
constexpr int64_t kTakeOverNs = 50'000'000;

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
  if (replay_ || replayPlanned_) {
    // A pass with the new settings goes on from a picture of the replay,
    // when that one is due: sought back to the in point, or played as soon
    // as decoded, a cut to the loop showed a picture twice or skipped one.
    // The replay hands over those due before it, while the seek and the
    // decoding take their time. Half a millisecond early, as below.
    GstClock* clock = gst_system_clock_obtain();
    const auto now = static_cast<int64_t>(gst_clock_get_time(clock));
    gst_object_unref(clock);
    // Paused, it goes on from the picture due next once played.
    const std::optional<LoopReplay::DuePicture> due =
        replay_ ? replay_->pictureDueFrom(startPaused ? 0 : now + kTakeOverNs) : std::nullopt;
    const int64_t picture = trimStartNs() + (due ? due->offsetNs : 0);
    const int64_t position = due && due->offsetNs > 0 ? picture - kEarlyNs : picture;
    // A pass from inside the stretch is no whole pass to replay: an MPEG-TS
    // file, which loops by flushes, replayed it alone and lost the stretch's
    // first pictures.
    if (due && due->offsetNs > 0) fileContext->kept.skipNextPass();
    if (!due || startPaused) {
      seekTo(position);
      return;
    }
    std::unique_ptr<LoopReplay> leaving = std::move(replay_);
    seekTo(position, DuePicture{picture, due->atNs});
    leavingReplay_ = std::move(leaving);
    leavingReplay_->handOverUntil(due->index, [this] { leavingReplay_.reset(); });
    return;
  }
  if (waitsForItsTime() && !cue && cuedAtMs_) {
    cueAt(seekTargetNs, *cuedAtMs_, epochMsNow());
    return;
  }
  // Playing, the next picture takes the settings.
  if (holdsStill()) redrawWhereItStands();
}

void InputPipeline::redrawWhereItStands() {
  const int64_t shown = fileContext->shownNs.load();
  // Nothing shown yet: the first picture comes with the settings.
  if (shown < 0) return;
  // Its picture of the old look is not repeated meanwhile: production, not
  // knowing it from one of the new, drew it into the new box.
  if (frameBridge) frameBridge->forgetLast();
  // At its end it still plays, with nothing left to play: it stays.
  setPipelineState(GST_STATE_PAUSED);
  fileContext->passes.supersede();
  ++loopBacks_;
  auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  if (segmentLooping) flags = static_cast<GstSeekFlags>(flags | GST_SEEK_FLAG_SEGMENT);
  // Half a millisecond before the picture: MPEG-TS's demuxer found nothing
  // when sought to the start of a file's last picture. The sliver of the
  // picture before is never shown (FileHead.cpp).
  const int64_t position = std::max<int64_t>(fileTimeOf(*fileContext, shown) - kEarlyNs, 0);
  seekStream(flags, landingOf(source.file, position), trimStopNs());
}

}  // namespace tolvan
