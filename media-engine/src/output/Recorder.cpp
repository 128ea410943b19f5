/*
 * Sets up and tears down a recording or stream, announces its state changes and handles pause,
 * resume and live bitrate changes. The state string decides which of these calls are accepted, and
 * setState stores a change before sending it to the app. The running graph and the figures are
 * reached through the feed, which callbacks in the graph share. Such a callback carries a
 * PlanContext and passes its work to the main loop with `post`, which drops the job once the alive
 * flag is false.
 */
#include "output/Recorder.h"

#include "core/Log.h"
#include "core/MainLoop.h"
#include "output/RecorderEncoding.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

// In nanoseconds. Pause and resume are both stamped from this one clock, so their difference is
// the time to cut: paused at 10 s and resumed at 14 s gives 4 s.
uint64_t systemClockNow() {
  GstClock* clock = gst_system_clock_obtain();
  const uint64_t now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return now;
}

}  // namespace

Recorder::Recorder(std::string id, RecordingSpec spec, std::vector<VideoEncodePlan> plans,
                   std::string aacEncoder, CompositionBackend backend, int32_t width,
                   int32_t height, std::shared_ptr<MediaTap> videoTap,
                   std::shared_ptr<MediaTap> audioTap, Emit emit, CallbacksFactory makeCallbacks,
                   std::function<void()> onFinished)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      plans_(std::move(plans)),
      aacEncoder_(std::move(aacEncoder)),
      backend_(std::move(backend)),
      width_(width),
      height_(height),
      videoTap_(std::move(videoTap)),
      audioTap_(std::move(audioTap)),
      emit_(std::move(emit)),
      makeCallbacks_(std::move(makeCallbacks)),
      onFinished_(std::move(onFinished)),
      feed_(std::make_shared<recorder_detail::RecorderFeed>()),
      alive_(std::make_shared<bool>(true)) {}

Recorder::~Recorder() {
  // First, so that every job and callback already posted does nothing.
  *alive_ = false;
  detachTaps();
  closeStream();
  // The deadline callbacks get the recorder as a plain pointer, so a timer left running would fire
  // into a destroyed object.
  removeTimer(startTimer_);
  removeTimer(stopTimer_);
  if (pipeline_) {
    wakeSplit(*pipeline_);
    pipeline_->stop("recorder released");
  }
  for (auto& retired : retiredPipelines_) retired->stop("recorder released");
  feed_->releaseGraph();
  // A held file sink belongs to no pipeline until openFile adds it, so stopping the pipelines
  // above doesn't release it.
  releaseHeldFile();
}

// ---- states -------------------------------------------------------------------

void Recorder::setState(const std::string& state, const std::string& error) {
  // The same state with a different error text still counts as a change and is sent.
  if (state == state_ && error == error_) return;
  state_ = state;
  error_ = error;
  Json data = {{"state", state_}, {"error", error_.empty() ? Json(nullptr) : Json(error_)}};
  if (spec_.isStream()) {
    data["streamId"] = id_;
  } else {
    data["recordingId"] = id_;
    data["path"] = spec_.path;
    RecorderFigures figures;
    feed_->readFigures(figures);
    data["files"] = figures.files;
  }
  // The index is past the end when no plan runs, and the event then names no encoder.
  if (planIndex_ < plans_.size()) data["encoder"] = plans_[planIndex_].toJson();
  if (emit_) emit_(spec_.isStream() ? "stream.stateChanged" : "recording.stateChanged", data);
}

std::string Recorder::logPrefix() const { return spec_.isStream() ? "Stream " : "Recording "; }

void Recorder::removeTimer(unsigned& timer) {
  if (timer != 0) g_source_remove(timer);
  // Zeroing the caller's field makes a second call harmless. GLib can reuse a source id, so
  // removing a stale one could hit another source.
  timer = 0;
}

double Recorder::msSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// ---- pause, resume, bitrate -------------------------------------------------------

bool Recorder::pause() {
  if (state_ != "recording") return false;
  // Stamped before the event goes out, so the time taken by its receiver isn't recorded.
  feed_->pause(systemClockNow());
  setState("paused", "");
  return true;
}

bool Recorder::resume() {
  if (state_ != "paused") return false;
  // The paused time is cut out of every later timestamp, so the file has no
  // gap; the first buffer of each branch after it is marked DISCONT.
  feed_->resume(systemClockNow());
  setState("recording", "");
  return true;
}

bool Recorder::setVideoBitrate(int32_t kbps) {
  if (state_ == "stopping" || state_ == "stopped" || state_ == "error") return false;
  if (planIndex_ >= plans_.size()) return false;
  // This is a reference of our own, dropped as soon as the encoder is found, since
  // gst_bin_get_by_name returns the encoder with its own reference.
  GstElement* graph = feed_->pipelineRef();
  if (!graph) return false;
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(graph), "video-encoder");
  gst_object_unref(graph);
  if (!encoder) return false;
  GParamSpec* bitrate = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate");
  // An encoder whose bitrate can't be written while playing is left as it is, and the call returns
  // false with the spec unchanged.
  const bool live = bitrate && (bitrate->flags & G_PARAM_WRITABLE) &&
                    (bitrate->flags & GST_PARAM_MUTABLE_PLAYING);
  if (live) {
    // openh264 counts in bit/s, the others in kbit/s.
    const std::string& element = plans_[planIndex_].encoderInfo.element;
    const bool bits = element.rfind("openh264", 0) == 0;
    // For 6000 kbps openh264 gets 6000000 and the others 6000. Multiplying by a double keeps large
    // rates from overflowing 32 bits.
    recorder_detail::setNumber(encoder, "bitrate", bits ? kbps * 1000.0 : kbps);
  }
  gst_object_unref(encoder);
  if (!live) return false;
  log::info(Subsystem::ENGINE, logPrefix() + id_ + ": video bitrate " +
                                   std::to_string(spec_.videoBitrateKbps) + " -> " +
                                   std::to_string(kbps) + " kbps");
  // Changed only after the encoder was set and the log line above had read the old rate.
  spec_.videoBitrateKbps = kbps;
  return true;
}

// ---- what others read ------------------------------------------------------------

GstElement* Recorder::graph() const { return feed_->pipelineRef(); }

RecorderFigures Recorder::figures() const {
  RecorderFigures out;
  feed_->readFigures(out);
  // The feed fills in its own figures first; these are kept by the recorder on the main loop. The
  // times stay at -1 until they are measured.
  out.stopRequested = stopRequested_;
  out.callMs = callMs_;
  out.fileFinishedMs = fileFinishedMs_;
  out.releasedMs = releasedMs_;
  return out;
}

// ---- callbacks in a plan's graph ----------------------------------------------------

Recorder::PlanContext* Recorder::newContext() const {
  // Sharing the feed lets a streaming thread go on using it after the recorder is gone. The
  // generation tells the main-loop handlers which plan a late job came from.
  return new PlanContext{const_cast<Recorder*>(this), alive_, feed_, generation_};
}

void Recorder::deleteContext(gpointer context) { delete static_cast<PlanContext*>(context); }

// GLib passes the closure as a second argument when it frees signal data, so signals need this
// form of deleteContext.
void Recorder::deleteClosureContext(gpointer context, GClosure*) { deleteContext(context); }

void Recorder::post(const PlanContext& context, std::function<void(Recorder&)> job) {
  // The fields are copied because the context may be freed before the job runs. The flag is
  // checked on the main loop, where the recorder is also destroyed, so it can't go away between
  // the check and the job.
  postToMainLoop([recorder = context.recorder, alive = context.alive, job = std::move(job)] {
    const auto flag = alive.lock();
    if (flag && *flag) job(*recorder);
  });
}

}  // namespace tolvan
