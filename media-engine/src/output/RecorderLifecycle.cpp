// Starting plan after plan, the start deadline and failing over to the next
// plan while "starting".
#include "core/Log.h"
#include "core/MainLoop.h"
#include "output/Recorder.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

// A plan has this long to give its first encoded frame.
constexpr guint kStartDeadlineSeconds = 10;

}  // namespace

bool Recorder::start(std::string& error) {
  planIndex_ = 0;
  error.clear();
  noteFileBefore();
  while (planIndex_ < plans_.size()) {
    if (startPlan(planIndex_, error)) return true;
    if (planIndex_ + 1 >= plans_.size()) break;
    ++planIndex_;
  }
  // No plan runs: the recorder is left for the recording manager to discard.
  planIndex_ = plans_.size();
  discardUnwrittenFiles();
  if (error.empty()) error = "No encoder could record";
  return false;
}

bool Recorder::startPlan(size_t index, std::string& error) {
  const VideoEncodePlan& plan = plans_[index];
  generation_ = feed_->beginPlan();
  pipeline_ = std::make_unique<ManagedPipeline>("recording-" + id_, "recording",
                                                ManagedPipeline::Callbacks{});
  pipeline_->setState(PipelineState::INITIALIZING, "");
  endOfStreamSeen_ = false;

  PipelineError failure;
  if (!build(plan, failure) || !pipeline_->start(failure) ||
      (!sendsToApp() && !openFile(failure))) {
    std::string message;
    if (failure.element == "stream") {
      // The destination failed, not the encoder: no other plan would do better.
      message = "Couldn't send the stream to the app: " + failure.message;
      planIndex_ = plans_.size();
    } else if (failure.element == "file") {
      message = "Couldn't write to " + spec_.path + ": " + failure.message;
      planIndex_ = plans_.size();
    } else {
      message = planLine(index, failure.message);
      failedPlans_.push_back(message);
      log::warning(Subsystem::ENGINE, "Recording " + id_ + " could not start with " + message);
    }
    error = message;
    closeStream();
    releaseHeldFile();
    pipeline_.reset();
    feed_->releaseGraph();
    return false;
  }

  ManagedPipeline::Callbacks callbacks =
      makeCallbacks_ ? makeCallbacks_(pipeline_->id) : ManagedPipeline::Callbacks{};
  const PlanContext context{this, alive_, feed_, generation_};
  callbacks.onError = [reported = std::move(callbacks.onError), context](const PipelineError& e) {
    if (reported) reported(e);
    post(context, [message = e.message, generation = context.generation](Recorder& recorder) {
      recorder.onPipelineError(message, generation);
    });
  };
  pipeline_->callbacks = std::move(callbacks);
  // A failed pipeline goes down at once, from its bus watch.
  pipeline_->setErrorInterceptor([pipeline = pipeline_.get()](const PipelineError&) {
    wakeSplit(*pipeline);
    return false;
  });
  // The bus watch belongs to the pipeline, which this recorder owns.
  pipeline_->setEosHandler([this, context] {
    if (context.generation == generation_) endOfStreamSeen_ = true;
    post(context, [generation = context.generation](Recorder& recorder) {
      recorder.onEndOfStream(generation);
    });
  });

  feed_->resetForPlan(sendsToApp() ? std::string() : spec_.path);
  subscribeTaps();
  startTimer_ = g_timeout_add(kStartDeadlineSeconds * 1000, onStartDeadline, this);

  std::string line = logPrefix() + id_ + " to " + (sendsToApp() ? "the app" : spec_.path) +
                     " with " + plan.encoderInfo.element;
  if (plan.gpuDirect) line += " (from GPU memory)";
  if (!plan.profile.empty()) line += ", asking for " + plan.profile;
  line += " at " + std::to_string(width_) + "x" + std::to_string(height_);
  log::info(Subsystem::ENGINE, line);
  setState("starting", "");
  return true;
}

std::string Recorder::planLine(size_t index, const std::string& reason) const {
  const VideoEncodePlan& plan = plans_[index];
  std::string line = plan.encoderInfo.element;
  if (plan.gpuDirect) line += " (GPU memory)";
  if (!plan.profile.empty()) line += " in " + plan.profile;
  return line + ": " + reason;
}

std::string Recorder::noPlanLeftText() const {
  std::string text = "No encoder could record (";
  for (size_t i = 0; i < failedPlans_.size(); ++i) {
    if (i > 0) text += "; ";
    text += failedPlans_[i];
  }
  return text + ")";
}

void Recorder::subscribeTaps() {
  const auto feed = feed_;
  if (videoTap_) {
    videoSubscription_ = videoTap_->subscribe(
        [feed](GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
          feed->push(recorder_detail::FeedKind::VIDEO, buffer, caps, clockTime);
        },
        false);
  }
  if (audioTap_) {
    audioSubscription_ = audioTap_->subscribe(
        [feed](GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
          feed->push(recorder_detail::FeedKind::AUDIO, buffer, caps, clockTime);
        },
        false);
  }
}

void Recorder::detachTaps() {
  // Once unsubscribed, no push of that tap runs or will run.
  if (videoTap_ && videoSubscription_ != 0) videoTap_->unsubscribe(videoSubscription_);
  if (audioTap_ && audioSubscription_ != 0) audioTap_->unsubscribe(audioSubscription_);
  videoSubscription_ = 0;
  audioSubscription_ = 0;
}

// ---- deadlines, first frame, errors ----------------------------------------------

gboolean Recorder::onStartDeadline(gpointer self) {
  auto& recorder = *static_cast<Recorder*>(self);
  recorder.startTimer_ = 0;
  if (recorder.state_ != "starting") return G_SOURCE_REMOVE;
  RecorderFigures figures;
  recorder.feed_->readFigures(figures);
  if (figures.videoPushed > 0) {
    recorder.failOver("produced no encoded frames in " + std::to_string(kStartDeadlineSeconds) +
                      " s");
  } else {
    // The source is silent: another encoder would fare no better.
    recorder.finish(false, std::string("Program sent no frames to ") +
                               (recorder.spec_.isStream() ? "stream" : "record"));
  }
  return G_SOURCE_REMOVE;
}

void Recorder::onEncodedFrame(uint64_t generation) {
  if (generation != generation_ || state_ != "starting") return;
  removeTimer(startTimer_);
  setState("recording", "");
}

void Recorder::onProfile(const std::string& profile, const std::string& level,
                         uint64_t generation) {
  if (generation != generation_ || !feed_->updateProfile(profile)) return;
  log::info(Subsystem::ENGINE, logPrefix() + id_ + " is encoded in " +
                                   (spec_.videoCodec == "h265" ? "H.265 " : "H.264 ") + profile +
                                   (level.empty() ? "" : " level " + level));
}

void Recorder::onEndOfStream(uint64_t generation) {
  if (generation != generation_ || !pipeline_) return;
  // Only a requested stop ends the recorder; an end of stream otherwise
  // changes nothing.
  if (state_ == "stopping") finish(true, "");
}

void Recorder::onPipelineError(const std::string& message, uint64_t generation) {
  // A plan can report twice (a failed write, then GStreamer's own error for
  // it) and a retired plan's pipeline can still report: only the running
  // plan's first report counts.
  if (generation != generation_ || !pipeline_) return;
  if (state_ == "stopped" || state_ == "error") return;
  if (state_ == "starting") {
    failOver(message);
  } else {
    finish(false, message);
  }
}

// ---- failover -----------------------------------------------------------------------

void Recorder::failOver(const std::string& reason) {
  const std::string line = planLine(planIndex_, reason);
  failedPlans_.push_back(line);
  const bool next = planIndex_ + 1 < plans_.size();
  log::warning(Subsystem::ENGINE, "Recording " + id_ + " failed with " + line +
                                      (next ? " — trying the next encoder" : ""));
  removeTimer(startTimer_);
  detachTaps();
  if (!next) {
    finish(false, noPlanLeftText());
    return;
  }
  closeStream();
  retiredPipelines_.push_back(std::move(pipeline_));
  feed_->releaseGraph();
  ManagedPipeline* retired = retiredPipelines_.back().get();
  wakeSplit(*retired);
  retired->stopAsync("encoder failed", [alive = std::weak_ptr<bool>(alive_), this, retired](bool) {
    // Posted: the pipeline is destroyed there, never inside
    // its own completion.
    postToMainLoop([alive, this, retired] {
      const auto flag = alive.lock();
      if (flag && *flag) onRetired(retired);
    });
  });
}

void Recorder::onRetired(ManagedPipeline* retired) {
  for (auto it = retiredPipelines_.begin(); it != retiredPipelines_.end(); ++it) {
    if (it->get() == retired) {
      retiredPipelines_.erase(it);
      break;
    }
  }
  // A stop or a shutdown meanwhile has settled the recorder's end.
  if (state_ != "starting" || finishing_) return;
  for (;;) {
    ++planIndex_;
    if (planIndex_ >= plans_.size()) {
      planIndex_ = plans_.size();
      finish(false, noPlanLeftText());
      return;
    }
    std::string ignored;
    if (startPlan(planIndex_, ignored)) return;
  }
}

}  // namespace tolvan
