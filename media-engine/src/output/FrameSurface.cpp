/*
 * Shows a tap's frames in the app: each one enters a small pipeline through an appsrc, is brought
 * to the surface's size and leaves through an appsink, either as JPEG for the socket or for an
 * IOSurface transport. `start` opens the way to the app first, then builds the pipeline and
 * subscribes last; `stop` goes the other way, from the tap inwards. `follow` changes the tap and
 * `rebuildForSource` the backend, both keeping the way to the app open. What the streaming threads
 * need lives in `Shared`, whose `accepting` is true only while a started pipeline can take frames,
 * and whose `failed` limits the surface to one failure report.
 */
#include "output/FrameSurface.h"

#include <algorithm>
#include <utility>

#include "core/Log.h"
#include "core/MainLoop.h"
#include "output/AppConnection.h"

namespace tolvan {
namespace {

constexpr const char* kSendFailed = "Couldn't send frames to the app: ";
constexpr const char* kStopReason = "frame surface stopped";
constexpr const char* kRebuildReason = "rebuilt for its frames' memory";
constexpr const char* kUnreadableMemory =
    "The frames arrive in a memory this frame surface can't read";

// The caller owns the result. A null `feature` leaves the caps in system memory. The 1/1 pixel
// aspect ratio makes the scaler deliver square pixels at exactly this size.
GstCaps* videoCaps(const char* feature, int32_t width, int32_t height) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height",
                                      G_TYPE_INT, height, "pixel-aspect-ratio", GST_TYPE_FRACTION,
                                      1, 1, nullptr);
  if (feature) gst_caps_set_features(caps, 0, gst_caps_features_new(feature, nullptr));
  return caps;
}

// Takes over the caller's reference: the element keeps its own, so `caps` must not be used
// afterwards.
void setCaps(GstElement* element, GstCaps* caps) {
  g_object_set(element, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

}  // namespace

// Names no GPU memory, so `build` goes straight from the queue to videoscale. The object is made
// on the first call and lives as long as the process, so the reference stays valid.
const CompositionBackend& frameSurfaceFallbackBackend() {
  static const CompositionBackend fallback{"cpu",   nullptr,     "compositor", nullptr, nullptr,
                                           "AYUV",  "fakesink",  nullptr,      nullptr, false};
  return fallback;
}

// Runs when the last holder lets go, which can be the appsink's handler or the error callback
// rather than the surface.
FrameSurface::Shared::~Shared() {
  for (GstElement* element : {pipeline, appsrc, gpuSize, size}) {
    if (element) gst_object_unref(element);
  }
  if (lastCaps) gst_caps_unref(lastCaps);
  if (connection) g_object_unref(connection);
}

FrameSurface::FrameSurface(std::string surfaceId, FrameSurfaceSpec spec,
                           CompositionBackend backend, std::shared_ptr<MediaTap> tap,
                           CallbacksFactory callbacksFor, FailureCallback onFailure)
    : surfaceId_(std::move(surfaceId)),
      spec_(std::move(spec)),
      backend_(std::move(backend)),
      tap_(std::move(tap)),
      callbacksFor_(std::move(callbacksFor)),
      onFailure_(std::move(onFailure)) {
  shared_->surfaceId = surfaceId_;
  shared_->width = spec_.width;
  shared_->height = spec_.height;
  // Called on the surface pipeline's streaming thread, possibly after this
  // surface is gone: it holds the alive flag, never the surface's members.
  shared_->reportFailure = [this, alive = std::weak_ptr<bool>(alive_)](const std::string& message) {
    postFailure(this, alive, message);
  };
}

// The flag falls before the stop, so a report posted while the pipeline is stopping finds it false
// in its later main-loop turn and leaves the surface alone.
FrameSurface::~FrameSurface() {
  *alive_ = false;
  stop();
}

// `surface` may dangle by the time the posted call runs, so it is touched only after the flag has
// been checked. The lock fails once the surface's members are gone.
void FrameSurface::postFailure(FrameSurface* surface, std::weak_ptr<bool> alive,
                               std::string message) {
  postToMainLoop([surface, alive = std::move(alive), message = std::move(message)] {
    const auto held = alive.lock();
    if (held && *held && surface->onFailure_) surface->onFailure_(message);
  });
}

bool FrameSurface::start(std::string& message) {
  if (!tap_) {
    message = "Nothing to show: its source doesn't exist";
    return false;
  }
  if (spec_.transport == "iosurface") {
    auto transport = SharedSurfaceTransport::create(spec_.machService, message);
    if (!transport) return false;
    // Must be set before the pipeline is built: `build` chooses the IOSurface layout by this
    // pointer.
    shared_->transport = std::move(transport);
  } else if (!connect(message)) {
    return false;
  }
  if (!startPipeline(message)) {
    // Undoes whatever the attempt got to: the connection or transport, the half-built pipeline and
    // the elements held in `Shared`.
    stop();
    return false;
  }
  // Comes last, so that the first frame finds the appsrc in place and `accepting` set.
  subscribe();
  return true;
}

void FrameSurface::subscribe() {
  // Low rate: a surface never asks its producer for every frame.
  subscription_ = tap_->subscribe(
      [this](GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
        push(buffer, caps, clockTime);
      },
      true);
}

// A null tap stops the pipeline but keeps the connection or transport, so that a later tap only
// has to start a new pipeline. Between two live taps the pipeline runs on untouched.
void FrameSurface::follow(std::shared_ptr<MediaTap> tap) {
  if (tap == tap_) return;
  if (subscription_ != 0) {
    // No push runs once this returns.
    tap_->unsubscribe(subscription_);
    subscription_ = 0;
  }
  tap_ = std::move(tap);
  // A failed surface is on its way out.
  if (shared_->failed.load()) return;
  if (!tap_) {
    if (!pipeline_) return;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->accepting = false;
    }
    pipeline_->stop("input " + spec_.sourceId + " was removed");
    pipeline_.reset();
    releaseElements();
    return;
  }
  std::string message;
  // There is no pipeline here if an earlier call took the tap away.
  if (!pipeline_ && !startPipeline(message)) {
    if (!shared_->failed.exchange(true) && onFailure_) onFailure_(message);
    return;
  }
  subscribe();
}

// The send buffer limit follows the frame size: 1280 x 720 gives 1280 * 720 / 2 = 460,800 bytes.
bool FrameSurface::connect(std::string& message) {
  std::string reason;
  GSocketConnection* connection =
      connectToApp(static_cast<uint16_t>(spec_.port), spec_.token, reason);
  if (!connection) {
    message = kSendFailed + reason;
    return false;
  }
  // A few frames in flight at most: left alone, Linux grows the buffer to
  // megabytes, so a slow app would see frames seconds old instead of losing
  // some, and one that stopped reading would be found only after some 20 s.
  limitSendBuffer(connection, spec_.width * spec_.height / 2);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->connection = connection;
  return true;
}

void FrameSurface::closeConnection() {
  GSocketConnection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Taken out under the lock but closed outside it, so a streaming thread that wants the mutex
    // never waits for the close.
    connection = std::exchange(shared_->connection, nullptr);
  }
  // Also wakes a write blocked on the app, so the pipeline can stop.
  closeAppConnection(connection);
}

// Serves the first start, a returning tap and a rebuild. On false the refused pipeline stays in
// `pipeline_` and `accepting` isn't raised; `start` then clears up through `stop`, while the other
// two callers mark the surface failed.
bool FrameSurface::startPipeline(std::string& message) {
  // Assigning alone would create the new pipeline while the old one, which has the same id, still
  // exists.
  pipeline_.reset();
  pipeline_ = std::make_unique<ManagedPipeline>(kPipelinePrefix + surfaceId_, kPipelineKind,
                                                ManagedPipeline::Callbacks{});
  pipeline_->setState(PipelineState::INITIALIZING, "");
  PipelineError failure;
  if (!build(failure) || !pipeline_->start(failure)) {
    message = failure.message;
    return false;
  }
  // Installed only now: a refused start is answered to the request alone.
  ManagedPipeline::Callbacks callbacks =
      callbacksFor_ ? callbacksFor_(pipeline_->id) : ManagedPipeline::Callbacks{};
  // `Shared` is captured by value, so `failed` can be read even after the surface is gone; `this`
  // is only passed on together with its flag.
  callbacks.onError = [report = std::move(callbacks.onError), this, shared = shared_,
                       alive = std::weak_ptr<bool>(alive_)](const PipelineError& failed) {
    if (report) report(failed);
    // A failed write answers its sample with an error flow, which the
    // pipeline then reports as its own error: that failure was reported
    // already.
    if (!shared->failed.exchange(true)) postFailure(this, alive, failed.message);
  };
  pipeline_->callbacks = std::move(callbacks);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Changed under the same lock as `accepting`, so no thread sees the surface accepting frames
  // with the previous backend's memory.
  shared_->memory = backend_.memory;
  shared_->accepting = true;
  return true;
}

bool FrameSurface::build(PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  GstElement* src = p.add("appsrc", "src", error);
  if (!src) return false;
  // Pushing never blocks the tap's thread, and the size limit is off because the queue behind does
  // the dropping. With do-timestamp off, the buffers have to bring their own times.
  g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
               FALSE, "max-bytes", static_cast<guint64>(0), nullptr);
  GstElement* queue = p.add("queue", "queue", error);
  if (!queue) return false;
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  // Holds one frame: if frame 2 waits while frame 1 is being encoded, the arrival of frame 3 drops
  // frame 2.
  g_object_set(queue, "max-size-buffers", 1u, "max-size-bytes", 0u,
               "max-size-time", static_cast<guint64>(0), nullptr);
  if (!p.link(src, queue, error)) return false;
  if (shared_->transport) return buildShared(src, queue, error);

  GstElement* last = queue;
  GstElement* gpuSizeFilter = nullptr;
  // Frames in GPU memory have to be downloaded before videoscale can read them.
  if (backend_.memory && backend_.download) {
    std::vector<GstElement*> chain;
    // Scaling before the download saves copying: at four bytes a pixel, a 3840 x 2160 frame is
    // about 33 MB, but only 3.7 MB at 1280 x 720.
    if (backend_.scaler) {
      if (backend_.id == "gl") {
        GstElement* convert = p.add("glcolorconvert", "gpu-convert", error);
        if (!convert) return false;
        chain.push_back(convert);
      }
      GstElement* scale = p.add(backend_.scaler, "gpu-scale", error);
      if (!scale) return false;
      gpuSizeFilter = p.add("capsfilter", "gpu-size", error);
      if (!gpuSizeFilter) return false;
      setGpuSize(gpuSizeFilter, spec_.width, spec_.height);
      chain.push_back(scale);
      chain.push_back(gpuSizeFilter);
    }
    GstElement* download = p.add(backend_.download, "download", error);
    if (!download) return false;
    chain.push_back(download);
    // Without a scaler the chain is the download alone, and `last` ends on it either way.
    for (GstElement* element : chain) {
      if (!p.link(last, element, error)) return false;
      last = element;
    }
  }
  // Stays in place after a GPU scaler too; it passes frames through when their size already fits,
  // and does the whole job for backends without one.
  GstElement* scale = p.add("videoscale", "scale", error);
  if (!scale) return false;
  GstElement* convert = p.add("videoconvert", "convert", error);
  if (!convert) return false;
  GstElement* size = p.add("capsfilter", "size", error);
  if (!size) return false;
  GstCaps* sizeCaps = videoCaps(nullptr, spec_.width, spec_.height);
  // Has to happen before `setCaps`, which gives the caps away.
  gst_caps_set_simple(sizeCaps, "format", G_TYPE_STRING, "I420", nullptr);
  setCaps(size, sizeCaps);
  GstElement* jpeg = p.add("jpegenc", "jpeg", error);
  if (!jpeg) return false;
  // Keeps the value within jpegenc's usable range: 0 becomes 1 and 150 becomes 100.
  g_object_set(jpeg, "quality", std::clamp(spec_.quality, 1, 100), nullptr);
  GstElement* sink = addSink(error, nullptr);
  if (!sink) return false;
  if (!p.link(last, scale, error) || !p.link(scale, convert, error) ||
      !p.link(convert, size, error) || !p.link(size, jpeg, error) || !p.link(jpeg, sink, error)) {
    return false;
  }
  p.measureAt(sink, "frames", false, false);
  // Published only once every link has succeeded, so a failed build leaves no element in `Shared`.
  // Each pointer carries its own reference, independent of the pipeline's.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (gpuSizeFilter) shared_->gpuSize = GST_ELEMENT(gst_object_ref(gpuSizeFilter));
  if (spec_.source == "input-source") shared_->size = GST_ELEMENT(gst_object_ref(size));
  shared_->appsrc = GST_ELEMENT(gst_object_ref(src));
  shared_->pipeline = GST_ELEMENT(gst_object_ref(p.pipeline));
  return true;
}

// Two layouts: frames in system memory go straight from queue to sink, while OpenGL frames are
// converted and scaled on the GPU and stay there. Neither uses JPEG or a download.
bool FrameSurface::buildShared(GstElement* appsrc, GstElement* queue, PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  if (!backend_.memory) {
    // Frames in system memory: the transport converts and scales each one
    // straight into its surface, so nothing sits between queue and sink.
    GstElement* sink = addSink(error, gst_caps_new_empty_simple("video/x-raw"));
    if (!sink || !p.link(queue, sink, error)) return false;
    p.measureAt(sink, "frames", false, false);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
    shared_->pipeline = GST_ELEMENT(gst_object_ref(p.pipeline));
    return true;
  }
  // The error is filled in by hand here because no element or link call has failed.
  if (backend_.id != "gl") {
    error = PipelineError{};
    error.code = "UNSUPPORTED";
    error.message = "IOSurface frames need the OpenGL composition backend";
    return false;
  }
  // glcolorscale works on RGBA only, so the colour conversion has to come before it.
  GstElement* convert = p.add("glcolorconvert", "gpu-convert", error);
  if (!convert) return false;
  GstElement* scale = p.add("glcolorscale", "gpu-scale", error);
  if (!scale) return false;
  GstElement* gpuSizeFilter = p.add("capsfilter", "gpu-size", error);
  if (!gpuSizeFilter) return false;
  setGpuSize(gpuSizeFilter, spec_.width, spec_.height);
  // Fixes format and memory but no size, which the filter in front of the sink already sets.
  // `addSink` takes the caps over.
  GstCaps* sinkCaps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", nullptr);
  gst_caps_set_features(sinkCaps, 0, gst_caps_features_new(backend_.memory, nullptr));
  GstElement* sink = addSink(error, sinkCaps);
  if (!sink) return false;
  if (!p.link(queue, convert, error) || !p.link(convert, scale, error) ||
      !p.link(scale, gpuSizeFilter, error) || !p.link(gpuSizeFilter, sink, error)) {
    return false;
  }
  p.measureAt(sink, "frames", false, false);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->gpuSize = GST_ELEMENT(gst_object_ref(gpuSizeFilter));
  shared_->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  shared_->pipeline = GST_ELEMENT(gst_object_ref(p.pipeline));
  return true;
}

// Owns `caps` from the call on, even when it fails, so callers never release them. Null leaves the
// sink open to whatever its neighbour delivers.
GstElement* FrameSurface::addSink(PipelineError& error, GstCaps* caps) {
  GstElement* sink = pipeline_->add("appsink", "frames", error);
  if (!sink) {
    if (caps) gst_caps_unref(caps);
    return nullptr;
  }
  // Samples are handed on at once instead of waiting for the clock, and start-up doesn't wait for
  // a first frame, which may be long in coming. As in the queue, a newer sample replaces one that
  // is still waiting.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, "max-buffers", 1u,
               "drop", TRUE, "enable-last-sample", FALSE, nullptr);
  if (caps) setCaps(sink, caps);
  // The handler gets a heap-allocated `shared_ptr` of its own, which keeps `Shared` alive while
  // the signal is connected; `releaseShared` is passed as the notifier that ends it.
  g_signal_connect_data(sink, "new-sample", G_CALLBACK(onSample),
                        new std::shared_ptr<Shared>(shared_), releaseShared,
                        static_cast<GConnectFlags>(0));
  return sink;
}

void FrameSurface::setGpuSize(GstElement* capsfilter, int32_t width, int32_t height) const {
  setCaps(capsfilter, videoCaps(backend_.memory, width, height));
}

// Called once the pipeline is gone. Forgetting the caps and the last time as well lets the next
// pipeline begin without anything left over from this one.
void FrameSurface::releaseElements() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (GstElement** element :
       {&shared_->pipeline, &shared_->appsrc, &shared_->gpuSize, &shared_->size}) {
    if (*element) gst_object_unref(std::exchange(*element, nullptr));
  }
  if (shared_->lastCaps) gst_caps_unref(std::exchange(shared_->lastCaps, nullptr));
  shared_->lastTime.reset();
}

// Tries the backend offered by `rebuildBackend` first, then the CPU fallback, each only if it
// matches the frames' memory. If the source moves from OpenGL to system memory, for instance, an
// OpenGL offer is dropped and the fallback taken. With neither, the surface fails.
void FrameSurface::rebuildForSource(GstCaps* caps) {
  std::optional<CompositionBackend> next = rebuildBackend ? rebuildBackend() : std::nullopt;
  // Only a backend that reads these frames: any other would ask for the
  // next rebuild with its first frame, for ever.
  if (next && !memoryMatches(next->memory, caps)) next.reset();
  const CompositionBackend& fallback = frameSurfaceFallbackBackend();
  if (!next && memoryMatches(fallback.memory, caps)) {
    next = fallback;
  }
  if (!next || !pipeline_) {
    if (!pipeline_) {
      // The tap was taken away before this ran. Clearing the flag lets frames of a later tap ask
      // for a rebuild again.
      rebuildPending_ = false;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->accepting = false;
    }
    // Left pending: these frames never ask again.
    if (!shared_->failed.exchange(true) && onFailure_) onFailure_(kUnreadableMemory);
    return;
  }
  log::info(Subsystem::ENGINE, "Frame surface " + surfaceId_ +
                                   ": frames arrive in another memory than it was built for "
                                   "— rebuilt for the " +
                                   next->id + " backend");
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->accepting = false;
  }
  // The tap subscription and the way to the app outlive the rebuild; `accepting` stays false until
  // `startPipeline` raises it again.
  pipeline_->stop(kRebuildReason);
  pipeline_.reset();
  releaseElements();
  // Set before the start, because `build` and the memory recorded in `Shared` both come from it.
  backend_ = *next;
  std::string message;
  const bool started = startPipeline(message);
  rebuildPending_ = false;
  if (!started && !shared_->failed.exchange(true) && onFailure_) onFailure_(message);
}

// Runs a second time from the destructor after a refused start or an earlier stop, by then with no
// subscription, pipeline or elements left.
void FrameSurface::stop() {
  if (subscription_ != 0 && tap_) {
    // No push runs once this returns.
    tap_->unsubscribe(subscription_);
    subscription_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->accepting = false;
    // Unlike `accepting`, this isn't reset when a pipeline starts.
    shared_->closed = true;
  }
  closeConnection();
  if (pipeline_) {
    pipeline_->stop(kStopReason);
    pipeline_.reset();
  }
  // Waits until the pipeline has stopped, since the transport takes that pipeline's frames.
  shared_->transport.reset();
  releaseElements();
}

// Empty until a frame has been recorded, and again after the elements are released, so after a
// rebuild or the loss of the tap.
std::optional<uint64_t> FrameSurface::lastFrameTime() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->lastTime;
}

// `dropped` is null for a surface on the socket, and `pipeline` is null while there is no tap.
// `frames` and `bytes` are read separately, so they can be a frame apart; starting another
// pipeline doesn't reset them.
Json FrameSurface::describe() const {
  const SharedSurfaceTransport* transport = shared_->transport.get();
  return {{"surfaceId", surfaceId_},
          {"source", spec_.source},
          {"sourceId", spec_.sourceId.empty() ? Json(nullptr) : Json(spec_.sourceId)},
          {"transport", spec_.transport},
          {"width", spec_.width},
          {"height", spec_.height},
          {"fps", spec_.fps},
          {"dropped", transport ? Json(transport->framesDropped()) : Json(nullptr)},
          {"frames", shared_->frames.load(std::memory_order_relaxed)},
          {"bytes", shared_->bytes.load(std::memory_order_relaxed)},
          {"pipeline", pipeline_ ? pipeline_->describe() : Json(nullptr)}};
}

}  // namespace tolvan
