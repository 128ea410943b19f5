// Ending a recorder: the requested stop that drains the encoders into the
// file, the one finish that every end goes through, and the blocking finish
// at shutdown.
#include <cstdio>

#include "core/Log.h"
#include "core/MainLoop.h"
#include "output/Recorder.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

constexpr guint kStopDeadlineSeconds = 15;

}  // namespace

void Recorder::stop() {
  if (state_ == "stopping" || state_ == "stopped" || state_ == "error") return;
  // An end is already under way.
  if (finishing_) return;
  removeTimer(startTimer_);
  if (!pipeline_) {
    // Only during a failover: no plan has encoded a frame and no file was
    // finished, so this is no clean stop.
    finish(false, noPlanLeftText());
    return;
  }
  stopRequestedAt_ = std::chrono::steady_clock::now();
  stopRequested_ = true;
  const std::string backlog = feed_->backlog();
  setState("stopping", "");
  detachTaps();
  feed_->endStreams();
  stopTimer_ = g_timeout_add(kStopDeadlineSeconds * 1000, onStopDeadline, this);
  callMs_ = msSince(stopRequestedAt_);
  log::info(Subsystem::ENGINE, logPrefix() + id_ + ": stop requested (" + backlog + ")");
}

gboolean Recorder::onStopDeadline(gpointer self) {
  auto& recorder = *static_cast<Recorder*>(self);
  recorder.stopTimer_ = 0;
  if (recorder.state_ == "stopping") {
    recorder.finish(false, "The recording didn't finish within " +
                               std::to_string(kStopDeadlineSeconds) +
                               " s — the file may be incomplete");
  }
  return G_SOURCE_REMOVE;
}

void Recorder::finish(bool ok, const std::string& message) {
  if (state_ == "stopped" || state_ == "error" || finishing_) return;
  finishing_ = true;
  finishOk_ = ok;
  finishMessage_ = message;
  removeTimer(startTimer_);
  removeTimer(stopTimer_);
  detachTaps();
  feed_->stopAccepting();
  closeStream();
  if (stopRequested_) fileFinishedMs_ = msSince(stopRequestedAt_);

  auto done = [alive = std::weak_ptr<bool>(alive_), this](bool released) {
    postToMainLoop([alive, this, released] {
      const auto flag = alive.lock();
      if (flag && *flag) onFinalJob(released);
    });
  };
  if (pipeline_) {
    captureRate();
    wakeSplit(*pipeline_);
    pipeline_->stopAsync(ok ? "recording finished" : "recording failed", done);
  } else {
    done(true);
  }
}

void Recorder::onFinalJob(bool released) {
  // A shutdown got here first and ended the recorder.
  if (state_ == "stopped" || state_ == "error") return;
  if (stopRequested_) {
    releasedMs_ = msSince(stopRequestedAt_);
    char text[192];
    std::snprintf(text, sizeof text,
                  "%s %.0f ms after the stop, pipeline released after %.0f ms (the stop call "
                  "held the main loop %.1f ms)",
                  finishOk_ ? "file finished" : "ended unfinished", fileFinishedMs_, releasedMs_,
                  callMs_);
    log::info(Subsystem::ENGINE, logPrefix() + id_ + ": " + text);
  }
  settleFiles();
  settle(finishOk_ && released, finishMessage_);
  // Last: the recording manager may remove this recorder from here on.
  if (onFinished_) onFinished_();
}

void Recorder::finishBlocking(int timeoutMs) {
  if (state_ == "stopped" || state_ == "error") return;
  if (finishing_) {
    // `finish` has already decided the end and its pipeline is on its way
    // down; nothing more will reach the bus.
    removeTimer(stopTimer_);
    if (pipeline_) {
      wakeSplit(*pipeline_);
      pipeline_->stop(finishOk_ ? "engine shutting down (file finished)" : "engine shutting down");
    }
    endAtShutdown(finishOk_, finishMessage_);
    return;
  }
  if (!pipeline_) return;
  removeTimer(startTimer_);
  detachTaps();
  feed_->endStreams();
  // The end of stream may have reached the bus already, its job still queued.
  bool finished = endOfStreamSeen_;
  if (!finished && pipeline_->state != PipelineState::ERROR) {
    GstBus* bus = gst_element_get_bus(pipeline_->pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(timeoutMs) * GST_MSECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    finished = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
  }
  finishing_ = true;
  closeStream();
  captureRate();
  wakeSplit(*pipeline_);
  pipeline_->stop(finished ? "engine shutting down (file finished)" : "engine shutting down");
  removeTimer(stopTimer_);
  endAtShutdown(finished,
                finished ? "" : "The media engine shut down before the file was finished");
}

void Recorder::endAtShutdown(bool finished, const std::string& message) {
  settleFiles();
  settle(finished, message);
  log::info(Subsystem::ENGINE,
            "Recording " + id_ + (finished ? " finished" : " ended unfinished") + " at shutdown");
}

void Recorder::settle(bool ok, const std::string& message) {
  if (ok) {
    setState("stopped", "");
  } else if (!message.empty()) {
    setState("error", message);
  } else {
    setState("error", spec_.isStream() ? "The stream output didn't stop cleanly"
                                       : "The recording pipeline didn't stop cleanly — the "
                                         "file may be incomplete");
  }
}

}  // namespace tolvan
