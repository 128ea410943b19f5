// A media file's playback on its own pipeline: pausing, seeking inside the
// trim points, looping (the file's joins make its passes, PassJoin.h), its
// end, where it stands, and a start at a wall-clock time, which cues the
// position paused and then holds a base time that puts the cued picture on
// screen at that time. A position asked before the file can be sought is
// kept and sought as it opens (FileCue.h). The production engine calls
// these on the main loop. A still image has no playback: it is always shown.
//
// A file's pipeline starts paused and is played from here once it prerolled,
// and nothing here sets its state while a change of it is under way.
// GStreamer would carry a pipeline started to PLAYING on by itself once it
// prerolled, from a thread of its pool. Until that thread's turn, the
// pipeline, PAUSED already, counts itself on its way to PAUSED still: a pause
// set then is taken as under way and calls the carrying-on off, nothing ever
// completes it, and every play after it waits behind it. A timed start whose
// file opened in that moment (a busy machine keeps the thread waiting) froze
// on its cued picture until the watchdog restarted the file from its top; a
// seek's pause and play, and a pause and play asked then, froze the same way.
#include <algorithm>
#include <string>

#include "core/Log.h"
#include "core/MainLoop.h"
#include "input/DecodedPads.h"
#include "input/FileContext.h"
#include "input/FileCue.h"
#include "input/FilePosition.h"
#include "input/InputPipeline.h"
#include "input/PassJoin.h"

namespace tolvan {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;
// How long a playing file's seek waits for its picture at most.
constexpr unsigned kSoughtPictureBoundMs = 1000;

}  // namespace

int64_t fileTrimStartNs(const FileConfig& file) { return std::max<int64_t>(file.inMs, 0) * kNsPerMs; }

int64_t fileTrimStopNs(const FileConfig& file) {
  return file.outMs < 0 ? -1 : std::max(file.outMs, file.inMs + 1) * kNsPerMs;
}

int64_t landingOf(const FileConfig& file, int64_t positionNs) {
  const int64_t stop = fileTrimStopNs(file);
  const int64_t start = std::max(positionNs, fileTrimStartNs(file));
  return stop >= 0 ? std::min(start, stop) : start;
}

int64_t InputPipeline::trimStartNs() const { return fileTrimStartNs(source.file); }

int64_t InputPipeline::trimStopNs() const { return fileTrimStopNs(source.file); }

bool InputPipeline::stateSettled() const {
  return gst_element_get_state(pipeline->pipeline, nullptr, nullptr, 0) != GST_STATE_CHANGE_ASYNC;
}

bool InputPipeline::playsOnceSettled() const {
  return fileContext && source.kind == InputSource::kFile && !source.file.image;
}

void InputPipeline::noteStanding() {
  if (fileContext) fileContext->standsStill = standsStill();
}

void InputPipeline::setPipelineState(GstState state) {
  noteStanding();
  if (!pipeline->pipeline || !stateSettled()) return;
  gst_element_set_state(pipeline->pipeline, state);
  if (state != GST_STATE_PAUSED) return;
  // Paused before the base time a timed start gave it came, the pipeline
  // took its running time as negative and counts from that time on: a play
  // waited out the rest of the lead. It plays on from where it stands.
  const GstClockTime start = gst_element_get_start_time(pipeline->pipeline);
  if (GST_CLOCK_TIME_IS_VALID(start) && static_cast<int64_t>(start) < 0) {
    gst_element_set_start_time(pipeline->pipeline, 0);
  }
}

void InputPipeline::settlePlayback() {
  if (!fileContext || source.file.image || !pipeline->pipeline || !stateSettled()) return;
  // Seeks here find the file's pads and, in MPEG-TS, its start.
  if (fileOpened && !applyCue()) applyTrimOnce();
  if (!playsOnceSettled()) return;
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline->pipeline, &current, nullptr, 0);
  const GstState wanted = holdsStill() ? GST_STATE_PAUSED : GST_STATE_PLAYING;
  if (current >= GST_STATE_PAUSED && current != wanted) setPipelineState(wanted);
}

void InputPipeline::releaseBaseTime() {
  if (!baseTimeHeld) return;
  baseTimeHeld = false;
  // Any start time but "none" lets the pipeline take a new base time
  // whenever it goes to PLAYING.
  gst_element_set_start_time(pipeline->pipeline, 0);
}

void InputPipeline::holdBaseTime(int64_t baseNs) {
  // The pipeline keeps the base time it is given, whenever it goes to
  // PLAYING.
  gst_element_set_start_time(pipeline->pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(pipeline->pipeline,
                            static_cast<GstClockTime>(std::max<int64_t>(baseNs, 0)));
  baseTimeHeld = true;
}

bool InputPipeline::seekTo(int64_t positionNs) {
  ++seeks_;
  awaitingCuedPicture_ = false;
  awaitingSoughtPicture_ = false;
  if (standing || stretchEmpty()) {
    standAtStart();
    return true;
  }
  fileContext->endsSeen = 0;
  ended = false;
  releaseBaseTime();
  holdUntilFlush(*fileContext);
  // A playing file plays on from the picture the seek prerolls, once it
  // came.
  const bool awaits = !startPaused && fileContext->hasVideo.load();
  if (awaits) awaitCuedPicture(*fileContext);
  if (!startPaused) setPipelineState(GST_STATE_PAUSED);
  noteStanding();
  planPasses();
  const int64_t start = landingOf(source.file, positionNs);
  seekTargetNs = start;
  seeked = true;
  const bool sought = seekStream(
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), start, trimStopNs());
  // Without a flush nothing ends the hold.
  if (!sought) endCueHold(*fileContext);
  if (source.file.inMs > 0 || source.file.outMs >= 0) trimApplied = true;
  awaitingSoughtPicture_ = awaits && sought;
  if (!awaitingSoughtPicture_) {
    if (awaits) stopAwaitingCuedPicture(*fileContext);
    // Paused: already PAUSED.
    setPipelineState(startPaused ? GST_STATE_PAUSED : GST_STATE_PLAYING);
    return sought;
  }
  // A picture that never comes (a seek past the last one) holds nothing up
  // for long.
  const uint64_t seeks = seeks_;
  postToMainLoopAfter(kSoughtPictureBoundMs, [this, alive = std::weak_ptr<bool>(alive_), seeks] {
    const auto flag = alive.lock();
    if (!flag || !*flag || stopped || seeks != seeks_) return;
    onCuedPicture();
  });
  return sought;
}

bool InputPipeline::seekStream(GstSeekFlags flags, int64_t startNs, int64_t stopNs) {
  // The demuxer seeks in its stream time, which starts where the file does
  // only for most of them.
  return gst_element_seek(
      pipeline->pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
      streamTimeOf(*fileContext, startNs), stopNs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
      stopNs >= 0 ? streamTimeOf(*fileContext, stopNs) : static_cast<int64_t>(GST_CLOCK_TIME_NONE));
}

void InputPipeline::planPasses() {
  if (!fileContext->join) return;
  const int64_t stop = trimStopNs();
  PassJoin::of(fileContext->join).plan({source.file.loop, streamTimeOf(*fileContext, trimStartNs()),
                           stop >= 0 ? streamTimeOf(*fileContext, stop) : -1,
                           streamTimeOf(*fileContext, 0)});
}

bool InputPipeline::stretchEmpty() const {
  const int64_t start = trimStartNs();
  gint64 duration = -1;
  // The duration is the demuxer's own record: the query waits for no
  // streaming thread.
  // Whole milliseconds, as the file's length is reported: an in point at
  // the reported end leaves less than a millisecond.
  return start > 0 && gst_element_query_duration(pipeline->pipeline, GST_FORMAT_TIME, &duration) &&
         duration > 0 && start >= duration / kNsPerMs * kNsPerMs;
}

void InputPipeline::standAtStart() {
  if (!standing) {
    standing = true;
    gint64 duration = -1;
    gst_element_query_duration(pipeline->pipeline, GST_FORMAT_TIME, &duration);
    log::error(Subsystem::INPUT, "Input " + id + ": its in point (" +
                                     std::to_string(source.file.inMs) +
                                     " ms) is at or past the file's end (" +
                                     std::to_string(duration / kNsPerMs) +
                                     " ms) — it stays on its first picture");
    releaseBaseTime();
    setPipelineState(GST_STATE_PAUSED);
    // It was held for its in point, so nothing of it showed yet: a flush
    // back to its start prerolls its first picture and ends the hold.
    if (!seekStream(static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0,
                    -1)) {
      endCueHold(*fileContext);
    }
  }
  ended = true;
  // Posted: a control that tried to move it marks it playing again after
  // this returns.
  postEvent(this, alive_, [](Events& e) {
    if (e.fileEnded) e.fileEnded();
  });
}

bool InputPipeline::keepCue(FileCue next) {
  // Once anything of the file came it can be sought, and is, unless its
  // state is changing: the seek's pause and play would stall it.
  const bool unopened = !fileContext || (!fileOpened && holdForCue(*fileContext));
  if (!unopened && stateSettled()) return false;
  cue = next;
  ended = false;
  // Reported until the file opens.
  seekTargetNs = landingOf(source.file, next.positionNs);
  seeked = true;
  return true;
}

bool InputPipeline::applyCue() {
  if (!cue || !fileContext || !pipeline->pipeline) return false;
  const FileCue kept = *cue;
  cue.reset();
  const double now = epochMsNow();
  // A time already passed starts it at the position at once.
  const bool sought = kept.atMs && *kept.atMs > now ? cueAt(kept.positionNs, *kept.atMs, now)
                                                    : seekTo(kept.positionNs);
  // Without the seek's flush the file would never be shown.
  if (!sought) endCueHold(*fileContext);
  return true;
}

void InputPipeline::applyTrimOnce() {
  const FileConfig& file = source.file;
  if (!fileContext || file.image || trimApplied || !pipeline->pipeline) return;
  if (file.inMs <= 0 && file.outMs < 0) return;
  trimApplied = true;
  // Without the seek's flush the file would never be shown.
  if (!seekTo(trimStartNs())) endCueHold(*fileContext);
}

void InputPipeline::onFileEnded() {
  if (!fileContext || source.file.image || standing) return;
  // Its loop was turned on as it ended.
  if (source.file.loop) {
    loopBack();
    return;
  }
  if (ended) return;
  ended = true;
  log::info(Subsystem::INPUT, "Input " + id + " played to its end");
  // This already runs in a job posted under the delivery rule.
  if (events_.fileEnded) events_.fileEnded();
}

void InputPipeline::onStretchWithoutPicture() {
  if (!fileContext || source.file.image || standing || !pipeline->pipeline) return;
  // A stretch that ends before the file does and shows no picture lies
  // before the file's pictures begin (a stream that starts late): its sound
  // plays. One that runs to the file's end begins past its last picture.
  gint64 duration = -1;
  const int64_t stop = trimStopNs();
  if (stop >= 0 && gst_element_query_duration(pipeline->pipeline, GST_FORMAT_TIME, &duration) &&
      duration > 0 && stop < duration) {
    // It stands ready on its sound, as a file without picture does: a
    // paused one hands nothing over until it plays, and would be told
    // only then.
    if (fileContext->hasAudio.load() && !fileContext->firstAudioSeen.exchange(true)) onFirstSample();
    return;
  }
  standAtStart();
}

void InputPipeline::loopBack() { seekTo(trimStartNs()); }

bool InputPipeline::playable() const {
  if (source.file.image) return false;
  // A file's position may be cued before its pipeline is built.
  if (!fileContext) return source.kind == InputSource::kFile && !started;
  return pipeline->pipeline != nullptr;
}

void InputPipeline::playAt(int64_t positionNs, double atMs, double nowMs) {
  if (!playable()) return;
  if (keepCue({positionNs, atMs})) {
    // As once the file opened: not paused, waiting for its time.
    startPaused = false;
    return;
  }
  cueAt(positionNs, atMs, nowMs);
}

bool InputPipeline::cueAt(int64_t positionNs, double atMs, double nowMs) {
  releaseBaseTime();
  setPipelineState(GST_STATE_PAUSED);
  startPaused = true;
  // It stands on its cued picture until its time.
  noteStanding();
  // It plays once the picture its seek prerolls came (FileCue.h), so that
  // the picture shows while it waits; a file without picture plays at once.
  const bool awaits = fileContext->hasVideo.load();
  if (awaits) awaitCuedPicture(*fileContext);
  const bool sought = seekTo(positionNs);
  if (standing || !sought) {
    stopAwaitingCuedPicture(*fileContext);
    if (standing) return sought;
  }

  GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline->pipeline));
  if (!clock) clock = gst_system_clock_obtain();
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const auto delayNs = static_cast<GstClockTime>(std::max(atMs - nowMs, 0.0) * 1e6);
  // Its first picture, at running time 0, is due when the wall clock
  // reaches atMs.
  holdBaseTime(static_cast<int64_t>(now + delayNs));
  cuedAtMs_ = atMs;
  startPaused = false;
  ended = false;
  awaitingCuedPicture_ = awaits && sought;
  if (!awaitingCuedPicture_) {
    setPipelineState(GST_STATE_PLAYING);
    return sought;
  }
  // At its time it plays whatever came: nothing waits past it.
  const uint64_t seeks = seeks_;
  postToMainLoopAfter(static_cast<unsigned>(std::max(atMs - nowMs, 0.0)),
                      [this, alive = std::weak_ptr<bool>(alive_), seeks] {
                        const auto flag = alive.lock();
                        if (!flag || !*flag || stopped || seeks != seeks_) return;
                        onCuedPicture();
                      });
  return sought;
}

void InputPipeline::onCuedPicture() {
  if (!awaitingCuedPicture_ && !awaitingSoughtPicture_) return;
  awaitingCuedPicture_ = false;
  awaitingSoughtPicture_ = false;
  stopAwaitingCuedPicture(*fileContext);
  if (!holdsStill()) setPipelineState(GST_STATE_PLAYING);
}

bool InputPipeline::waitsForItsTime() const {
  if (cue && cue->atMs) return *cue->atMs > epochMsNow();
  if (!baseTimeHeld || !pipeline->pipeline || startPaused) return false;
  GstClock* clock = gst_system_clock_obtain();
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return gst_element_get_base_time(pipeline->pipeline) > now;
}

void InputPipeline::setPaused(bool paused) {
  if (!fileContext || source.file.image || !pipeline->pipeline) return;
  if (paused) {
    if (cue) cue->atMs.reset();
    awaitingCuedPicture_ = false;
    awaitingSoughtPicture_ = false;
    stopAwaitingCuedPicture(*fileContext);
    releaseBaseTime();
    startPaused = true;
    setPipelineState(GST_STATE_PAUSED);
    return;
  }
  startPaused = false;
  if (ended) seek(trimStartNs());
  if (!standing) setPipelineState(GST_STATE_PLAYING);
}

void InputPipeline::seek(int64_t positionNs) {
  if (!playable() || keepCue({positionNs, std::nullopt})) return;
  seekTo(positionNs);
}

void InputPipeline::setLoop(bool loop) {
  if (!fileContext || source.file.image || !pipeline->pipeline) return;
  source.file.loop = loop;
  // Off, it ends after the pass under way, decoded or replayed.
  planPasses();
  if (loop && ended) {
    ended = false;
    loopBack();
  }
}

Json InputPipeline::playback() const {
  if (!fileContext) return nullptr;
  // Whole milliseconds of a TIME query; null when it fails or is negative.
  auto query = [this](bool position) -> Json {
    if (source.file.image || !pipeline->pipeline) return nullptr;
    gint64 value = -1;
    const bool answered =
        position ? gst_element_query_position(pipeline->pipeline, GST_FORMAT_TIME, &value)
                 : gst_element_query_duration(pipeline->pipeline, GST_FORMAT_TIME, &value);
    return answered && value >= 0 ? Json(value / kNsPerMs) : Json(nullptr);
  };
  const Json duration = query(false);
  // Where the picture handed over stands: the start of the last one, or once
  // the file ended the end of the last picture or sound, so a file that
  // stopped short reports where it stopped. Until a picture comes after a
  // seek, the seek's target (what a cued file shows until its time). Never
  // past the file's end; past its out point only while something from past
  // it plays (the last picture's end runs past it, which is the out point).
  Json position = nullptr;
  if (!source.file.image) {
    const int64_t shown = ended ? fileContext->reachedNs.load() : fileContext->shownNs.load();
    int64_t ns = shown >= 0 ? fileTimeOf(*fileContext, shown) : seeked ? seekTargetNs : -1;
    if (ns >= 0) {
      if (duration.is_number()) ns = std::min(ns, duration.get<int64_t>() * kNsPerMs);
      const int64_t stop = trimStopNs();
      if (stop >= 0 && (ended || shown < 0)) ns = std::min(ns, stop);
      position = ns / kNsPerMs;
    } else {
      position = query(true);
      if (position.is_number()) {
        position = fileTimeOf(*fileContext, position.get<int64_t>() * kNsPerMs) / kNsPerMs;
      }
    }
  }
  return {{"positionMs", std::move(position)},
          {"durationMs", duration},
          {"paused", startPaused},
          {"ended", ended},
          {"loop", source.file.loop},
          {"hasVideo", fileContext->hasVideo.load()},
          {"hasAudio", fileContext->hasAudio.load()}};
}

}  // namespace tolvan
