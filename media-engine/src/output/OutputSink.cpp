// An output's life: start, the error reported by its pipeline, its state
// events, stop, the destructor and its description. The chains are in
// OutputSinkChains.cpp, the buffer hand-over in OutputSinkPush.cpp.
#include "output/OutputSink.h"

#include <utility>

#include "core/Log.h"
#include "core/MainLoop.h"

namespace tolvan {
namespace {

// The caps on the element's "sink" pad as text; null without them.
Json padCaps(GstElement* element) {
  // Each missing step, from the element to caps not yet negotiated, gives null. The pad and the
  // caps come with a reference of their own, released as soon as they have been used.
  if (!element) return nullptr;
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (!pad) return nullptr;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  gst_object_unref(pad);
  if (!caps) return nullptr;
  gchar* text = gst_caps_to_string(caps);
  gst_caps_unref(caps);
  Json out = text;
  g_free(text);
  return out;
}

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

OutputSink::OutputSink(std::string id, OutputSpec spec, CompositionBackend backend,
                       std::shared_ptr<MediaTap> videoTap, std::shared_ptr<MediaTap> audioTap,
                       VideoSurfaceManager& surfaces, EventSink emit,
                       CallbacksFactory callbacksFactory)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      backend_(std::move(backend)),
      videoTap_(std::move(videoTap)),
      audioTap_(std::move(audioTap)),
      surfaces_(surfaces),
      emit_(std::move(emit)),
      callbacksFactory_(std::move(callbacksFactory)) {}

OutputSink::~OutputSink() {
  *alive_ = false;
  detachTaps();
  dropCameraSender();
  if (pipeline_) pipeline_->stop("output removed");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseElementsLocked();
  }
  if (sdiVideoSink_) gst_object_unref(sdiVideoSink_);
  if (sdiAudioSink_) gst_object_unref(sdiAudioSink_);
  pipeline_.reset();
}

// Builds and starts the pipeline before it subscribes to the taps. On failure the output is left
// without a pipeline, camera sender or held elements, and no state event is sent: the caller
// learns the reason from `message` and, if it passed one, `failure`.
bool OutputSink::start(std::string& message, PipelineError* failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseElementsLocked();
  }
  // It begins with empty callbacks, so an error while building or starting is returned to the
  // caller and not also reported as an event.
  pipeline_ = std::make_unique<ManagedPipeline>("output-" + id_, "output",
                                                ManagedPipeline::Callbacks{});
  pipeline_->setState(PipelineState::INITIALIZING, "");

  PipelineError error;
  if (!build(error) || !pipeline_->start(error)) {
    message = error.message;
    if (failure) *failure = error;
    pipeline_.reset();
    dropCameraSender();
    std::lock_guard<std::mutex> lock(mutex_);
    releaseElementsLocked();
    return false;
  }

  // From here on the pipeline reports to the app; its errors also end the
  // output, on the main loop.
  ManagedPipeline::Callbacks callbacks =
      callbacksFactory_ ? callbacksFactory_(pipeline_->id) : ManagedPipeline::Callbacks{};
  // The factory's own handler is kept inside the new one and runs first, directly where the error
  // is reported. The output's reaction is posted instead, with a weak flag so that it does nothing
  // once the output is destroyed.
  callbacks.onError = [report = std::move(callbacks.onError),
                       weak = std::weak_ptr<bool>(alive_), this](const PipelineError& failed) {
    if (report) report(failed);
    postToMainLoop([weak, this, message = failed.message] {
      const auto alive = weak.lock();
      if (alive && *alive) onPipelineError(message);
    });
  };
  pipeline_->callbacks = std::move(callbacks);

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the taps are subscribed, as they may deliver at once; detachTaps clears it in the
    // reverse order.
    accepting_ = true;
  }
  subscribeTaps();
  logTarget();
  setState("running", "");
  return true;
}

// An \"audio\" output takes no pictures, and sound needs both a spec that asks for it and a tap. A
// subscription left at 0 means there is none.
void OutputSink::subscribeTaps() {
  if (spec_.kind != "audio" && videoTap_) {
    videoSubscription_ = videoTap_->subscribe(
        [this](GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
          push(videoStream_, buffer, caps, clockTime, kPictureLimit);
        },
        false);
  }
  if (spec_.hasSound() && audioTap_) {
    audioSubscription_ = audioTap_->subscribe(
        [this](GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
          push(audioStream_, buffer, caps, clockTime, kSoundLimit);
        },
        false);
  }
}

void OutputSink::logTarget() const {
  // The device name is preferred; without one a sound output is called \"default\" and other kinds
  // show their device id.
  const std::string label = !spec_.deviceName.empty() ? spec_.deviceName
                            : spec_.kind == "audio"   ? std::string("default")
                                                      : spec_.deviceId;
  std::string target;
  if (spec_.kind == "virtualcam") {
    target = "Tolvan Stream Camera";
  } else if (spec_.kind == "audio") {
    target = "sound device \"" + label + "\" (" + sinkName_ + ")";
  } else if (spec_.kind == "ndi") {
    target = "NDI \"" + spec_.ndiName + "\"";
  } else if (spec_.kind == "sdi") {
    target = "SDI \"" + label + "\" in " + spec_.sdiMode + (spec_.withAudio ? " with sound" : "") +
             " (" + sinkName_ + ")";
  } else {
    target = sinkName_;
  }
  log::info(Subsystem::ENGINE, "Output " + id_ + ": " + spec_.source + " to " + target);
}

// Only the first error counts, since later ones find the state already \"error\". The pipeline
// itself is kept, so describe can still show it.
void OutputSink::onPipelineError(const std::string& message) {
  // A stopped output stays stopped: an error that was on its way while the
  // output stopped is no longer its state.
  if (state_ == "error" || state_ == "stopped") return;
  detachTaps();
  dropCameraSender();
  setState("error", message);
}

void OutputSink::setState(const std::string& state, const std::string& error) {
  // Repeating the same state and error sends no event, but the same state with a different error
  // does.
  if (state == state_ && error == error_) return;
  state_ = state;
  error_ = error;
  if (emit_) {
    emit_("output.stateChanged",
          {{"outputId", id_}, {"state", state_}, {"error", textOrNull(error_)}});
  }
}

// Can be called repeatedly: the ids are zeroed after unsubscribing, so stop, an error and the
// destructor may each call it.
void OutputSink::detachTaps() {
  // Unsubscribing waits for a delivery in progress, so `mutex_` is not held.
  if (videoSubscription_ != 0 && videoTap_) videoTap_->unsubscribe(videoSubscription_);
  if (audioSubscription_ != 0 && audioTap_) audioTap_->unsubscribe(audioSubscription_);
  videoSubscription_ = audioSubscription_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  accepting_ = false;
}

void OutputSink::stop(bool wait) {
  detachTaps();
  dropCameraSender();
  // With `wait` the pipeline is stopped here and stays available to describe. Otherwise it is
  // moved out for release in the background, and describe then shows null for it. Neither way
  // releases the held elements; the next start or the destructor does.
  if (wait && pipeline_) {
    pipeline_->stop("output stopped");
  } else {
    ManagedPipeline::releaseAsync(std::move(pipeline_), "output stopped");
  }
  // The empty text also clears the message of an earlier error.
  setState("stopped", "");
}

// The caller holds `mutex_`. Pointers are nulled once released, so a second call, such as the one
// at the top of start, finds nothing to release twice.
void OutputSink::releaseElementsLocked() {
  for (Stream* stream : {&videoStream_, &audioStream_}) {
    if (stream->appsrc) gst_object_unref(stream->appsrc);
    stream->appsrc = nullptr;
    gst_caps_replace(&stream->caps, nullptr);
  }
  if (pipelineElement_) gst_object_unref(pipelineElement_);
  pipelineElement_ = nullptr;
}

Json OutputSink::describe() const {
  const bool sdi = spec_.kind == "sdi";
  Json camera = nullptr;
  if (cameraFeed_) {
    // The camera feed has its own mutex, held just long enough to read the count and the
    // connection together.
    std::lock_guard<std::mutex> lock(cameraFeed_->mutex);
    camera = {{"framesSent", cameraFeed_->framesSent},
              {"inUse", cameraFeed_->sender && cameraFeed_->sender->connected()}};
  }
  // Every key is present for every kind of output, with null where it doesn't apply. The counters
  // are separate relaxed reads, so while buffers flow they may belong to slightly different
  // moments.
  return {
      {"outputId", id_},
      {"camera", std::move(camera)},
      {"deviceName", sdi || spec_.kind == "audio" ? Json(spec_.deviceName) : Json(nullptr)},
      {"sdi", sdi ? Json{{"mode", spec_.sdiMode},
                         {"videoCaps", padCaps(sdiVideoSink_)},
                         {"audioCaps", padCaps(sdiAudioSink_)}}
                  : Json(nullptr)},
      {"state", state_},
      {"error", textOrNull(error_)},
      {"source", spec_.source},
      {"kind", spec_.kind},
      {"ndiName", spec_.kind == "ndi" ? Json(spec_.ndiName) : Json(nullptr)},
      {"sink", sinkName_},
      {"frames", videoStream_.pushed.load(std::memory_order_relaxed)},
      {"droppedFrames", videoStream_.dropped.load(std::memory_order_relaxed)},
      {"audioBuffers", audioStream_.pushed.load(std::memory_order_relaxed)},
      {"pipeline", pipeline_ ? pipeline_->describe() : Json(nullptr)},
  };
}

}  // namespace tolvan
