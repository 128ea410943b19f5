/*
 * A one-shot main-loop timer drives the replay: schedule() arms it for the earliest sample due,
 * onTick() clears it, and tick() hands over everything due before the timer is armed again.
 * Picture and sound indexes keep growing across passes, so dividing by the sample count gives the
 * pass and the remainder gives the sample. Due times all hang on originNs_, which is why a pause
 * only has to move that one value. Ending works by limits: once picturesLeft() and soundLeft() are
 * both false, the next tick calls done_.
 */
#include "input/LoopReplay.h"

#include <algorithm>

#include "audio/AudioBridge.h"
#include "input/FileContext.h"
#include "input/FilePosition.h"
#include "production/FrameBridge.h"

namespace tolvan {
namespace {

// Sound goes this far ahead of its time: the mixer waits for it, never the
// other way round. A picture may go up to a millisecond early: the frame
// bridge stamps it as it arrives, and the timer counts whole milliseconds.
constexpr int64_t kSoundLeadNs = 100'000'000;
constexpr int64_t kEarlyNs = 1'000'000;

}  // namespace

// lengthNs_ reads the member pass_, already moved into place because it is declared first; the
// argument is empty by then.
LoopReplay::LoopReplay(KeptPassData pass, std::shared_ptr<FrameBridge> frames,
                       std::shared_ptr<AudioBridge> sound, std::shared_ptr<FileContext> context,
                       GstElement* pipeline, int64_t originNs, int64_t shortestNs)
    : pass_(std::move(pass)),
      frames_(std::move(frames)),
      sound_(std::move(sound)),
      context_(std::move(context)),
      pipeline_(GST_ELEMENT(gst_object_ref(pipeline))),
      clock_(gst_system_clock_obtain()),
      lengthNs_(std::max(pass_.endNs - pass_.startNs, shortestNs)),
      originNs_(originNs) {
  schedule();
}

// The timer holds a bare pointer to this object, so it has to go first. When done_ destroys the
// replay from onTick(), timer_ is already 0 and nothing is removed twice.
LoopReplay::~LoopReplay() {
  if (timer_ != 0) g_source_remove(timer_);
  gst_object_unref(clock_);
  gst_object_unref(pipeline_);
}

int64_t LoopReplay::clockNow() const { return static_cast<int64_t>(gst_clock_get_time(clock_)); }

void LoopReplay::pause() {
  if (pausedAtNs_ >= 0) return;
  pausedAtNs_ = clockNow();
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
}

void LoopReplay::resume() {
  if (pausedAtNs_ < 0) return;
  // Everything due after the pause moves on by the time it lasted.
  originNs_ += clockNow() - pausedAtNs_;
  // Cleared before schedule(), which arms nothing while a pause is set.
  pausedAtNs_ = -1;
  schedule();
}

std::optional<LoopReplay::DuePicture> LoopReplay::pictureDueFrom(int64_t clockNs) const {
  if (pass_.pictures.empty()) return std::nullopt;
  // Starting at the next picture keeps those already handed over out of the answer. The search
  // ends because each pass adds lengthNs_, which must be above zero.
  uint64_t index = nextPicture_;
  while (dueOf(index, pass_.pictures) < clockNs) ++index;
  const KeptSample& kept = pass_.pictures[index % pass_.pictures.size()];
  return DuePicture{index, std::max<int64_t>(kept.runningNs - pass_.startNs, 0),
                    dueOf(index, pass_.pictures)};
}

void LoopReplay::handOverUntil(uint64_t index, std::function<void()> done) {
  pictureLimit_ = index;
  soundEnded_ = true;
  done_ = std::move(done);
  // The pending timer may be set for a sound chunk that no longer counts.
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  schedule();
  if (timer_ == 0 && pausedAtNs_ < 0) {
    // Nothing left to hand over: done at once, from the main loop.
    timer_ = g_idle_add(&LoopReplay::onTick, this);
  }
}

void LoopReplay::finishPass(std::function<void()> done) {
  done_ = std::move(done);
  // Pictures decide which pass is under way, since sound runs ahead and may already be in the
  // following one.
  const std::vector<KeptSample>& counted = pass_.pictures.empty() ? pass_.sounds : pass_.pictures;
  // With 50 pictures, next 120 gives last pass 2, while next 100 gives 1, so no further picture
  // goes out.
  const uint64_t next = pass_.pictures.empty() ? nextSound_ : nextPicture_;
  if (counted.empty()) {
    lastPass_ = 0;
    return;
  }
  // The pass of the next picture, unless that one begins a pass: then the
  // pass before, which has just been handed over.
  lastPass_ = next % counted.size() == 0 && next > 0 ? next / counted.size() - 1
                                                      : next / counted.size();
}

gboolean LoopReplay::onTick(gpointer self) {
  auto* replay = static_cast<LoopReplay*>(self);
  // Cleared first, or schedule() would take this spent timer for a pending one.
  replay->timer_ = 0;
  if (replay->tick()) {
    replay->schedule();
  } else if (replay->done_) {
    // May destroy this replay: nothing is touched after.
    auto done = std::move(replay->done_);
    done();
  }
  return G_SOURCE_REMOVE;
}

// With three pictures at 0, 40 and 80 ms, a 120 ms pass and origin 1000 ms, index 4 is due at 1000
// + 120 + 40 = 1160 ms. samples must not be empty.
int64_t LoopReplay::dueOf(uint64_t index, const std::vector<KeptSample>& samples) const {
  const KeptSample& kept = samples[index % samples.size()];
  return originNs_ + static_cast<int64_t>(index / samples.size()) * lengthNs_ +
         (kept.runningNs - pass_.startNs);
}

bool LoopReplay::left(uint64_t index, const std::vector<KeptSample>& samples) const {
  return !samples.empty() && (lastPass_ == UINT64_MAX || index / samples.size() <= lastPass_);
}

bool LoopReplay::picturesLeft() const {
  return left(nextPicture_, pass_.pictures) && nextPicture_ < pictureLimit_;
}

bool LoopReplay::soundLeft() const { return !soundEnded_ && left(nextSound_, pass_.sounds); }

bool LoopReplay::tick() {
  const int64_t now = clockNow();
  // After a late wake-up, overdue pictures all go out in order; none is skipped.
  while (picturesLeft() &&
         dueOf(nextPicture_, pass_.pictures) <= now + kEarlyNs) {
    GstSample* sample = pass_.pictures[nextPicture_ % pass_.pictures.size()].sample();
    if (frames_) frames_->push(sample);
    noteShownSample(*context_, sample, true);
    ++nextPicture_;
    ++pictures_;
  }
  const auto base = static_cast<int64_t>(gst_element_get_base_time(pipeline_));
  while (soundLeft() && dueOf(nextSound_, pass_.sounds) <= now + kSoundLeadNs) {
    const KeptSample& kept = pass_.sounds[nextSound_ % pass_.sounds.size()];
    const int64_t running = dueOf(nextSound_, pass_.sounds) - base;
    // A chunk due before the base time has no valid timestamp: it is dropped but still counted.
    if (sound_ && running >= 0) {
      // Its running time is its time in a segment from 0.
      GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(kept.sample()));
      // Stamped on a copy, because the kept buffer serves again in later passes.
      GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(running);
      GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      GstSample* stamped =
          gst_sample_new(buffer, gst_sample_get_caps(kept.sample()), &segment, nullptr);
      gst_buffer_unref(buffer);
      sound_->push(stamped, pipeline_);
      gst_sample_unref(stamped);
    }
    if (pass_.pictures.empty()) noteShownSample(*context_, kept.sample(), false);
    ++nextSound_;
  }
  return picturesLeft() || soundLeft();
}

void LoopReplay::schedule() {
  if (pausedAtNs_ >= 0 || timer_ != 0) return;
  int64_t next = INT64_MAX;
  if (picturesLeft()) next = dueOf(nextPicture_, pass_.pictures) - kEarlyNs;
  if (soundLeft()) {
    next = std::min(next, dueOf(nextSound_, pass_.sounds) - kSoundLeadNs);
  }
  if (next == INT64_MAX) return;
  const int64_t waitNs = std::max<int64_t>(next - clockNow(), 0);
  // Rounded up so the timer doesn't fire before anything is due: 40.3 ms becomes 41.
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT,
                              static_cast<guint>((waitNs + 999'999) / 1'000'000),
                              &LoopReplay::onTick, this, nullptr);
}

}  // namespace tolvan
