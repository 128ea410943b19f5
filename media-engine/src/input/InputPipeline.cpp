/*
 * Runs one input as its own pipeline: a head chosen by the source's kind, usually a processing
 * chain, then a tee, a queue and an appsink whose pictures go to the frame bridge. Pictures are
 * handed over on streaming threads, while what the owner must hear is posted to the main loop and
 * dropped there once the input is stopped or destroyed. start() builds and starts the pipeline
 * before it connects outside feeders and the owner's callbacks. Stopping goes the other way:
 * events are silenced and feeders stopped before the pipeline itself goes down.
 */
#include "input/InputPipeline.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Log.h"
#include "core/MainLoop.h"
#include "gst/SimulatedHardware.h"
#include "input/BoxRoute.h"
#include "input/ChainChanges.h"
#include "input/DecodedPads.h"
#include "input/FileContext.h"
#include "input/FileCue.h"
#include "input/FilePosition.h"
#include "input/GpuFrameSource.h"
#include "input/LookProcessor.h"
#include "input/MirrorFeed.h"
#include "input/SharedFrameReader.h"
#include "network/NetworkReceiver.h"
#include "production/FrameBridge.h"

namespace tolvan {
namespace {

constexpr guint kNetworkTickMs = 100;
// A buffer's own clock time is trusted only when it is this close behind now.
constexpr GstClockTime kLatestClockTimeAgeNs = 999'999'999;

// What the source-tap probe needs on the streaming thread.
struct SourceTapProbe {
  // Shared with the bridge, so the tap stays alive for as long as the probe can run.
  std::shared_ptr<MediaTap> tap;
  GstClock* clock = nullptr;  // held: the system clock
};

// Run by GStreamer when the probe goes away; gives back the clock reference taken in
// addSourceTap().
void freeSourceTapProbe(gpointer data) {
  auto* probe = static_cast<SourceTapProbe*>(data);
  if (probe->clock) gst_object_unref(probe->clock);
  delete probe;
}

// Caps without a structure, without features or with the ANY features count as system memory too,
// so their buffers go to the tap as they are and not through packedCopy().
bool systemMemory(const GstCaps* caps) {
  if (gst_caps_get_size(caps) == 0) return true;
  GstCapsFeatures* features = gst_caps_get_features(caps, 0);
  return !features || gst_caps_features_is_any(features) ||
         gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
}

// The buffer's own clock time (running time plus base time) when it is
// known and recent; otherwise now.
GstClockTime clockTimeOf(GstPad* pad, GstBuffer* buffer, GstClockTime now) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return now;
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event) return now;
  GstClockTime result = now;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  GstElement* parent = gst_pad_get_parent_element(pad);
  if (segment && segment->format == GST_FORMAT_TIME && parent) {
    const GstClockTime base = gst_element_get_base_time(parent);
    const GstClockTime running =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (GST_CLOCK_TIME_IS_VALID(base) && GST_CLOCK_TIME_IS_VALID(running)) {
      const GstClockTime own = running + base;
      // With a running time of 2 s and a base time of 100 s the buffer's own time is 102 s: it is
      // used when now is 102.04 s, but at 103.5 s it is too old and now stands. Testing own <= now
      // first keeps the unsigned subtraction from wrapping for a buffer stamped ahead of the
      // clock.
      if (own <= now && now - own <= kLatestClockTimeAgeNs) result = own;
    }
  }
  if (parent) gst_object_unref(parent);
  gst_event_unref(event);
  return result;
}

// A packed system-memory copy of a one-plane frame held elsewhere (on the
// graphics card), with caps that say so; false when it cannot be made.
bool packedCopy(GstBuffer* buffer, GstCaps* caps, GstBuffer*& copy, GstCaps*& copyCaps) {
  GstVideoInfo info;
  // Only plane 0 is copied below, so a format with more planes has to be turned down here.
  if (!gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_N_PLANES(&info) != 1) return false;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return false;
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  // The bytes of a row that hold pixels, without padding: 1920 pixels of 4 bytes make 7680, even
  // where the mapped frame's stride is larger.
  const gsize rowBytes =
      static_cast<gsize>(width) * static_cast<gsize>(GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const auto* source = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  // Holds pixels only. No time stamp is carried over, which is why the clock time goes to the tap
  // as a separate argument.
  copy = gst_buffer_new_allocate(nullptr, rowBytes * static_cast<gsize>(height), nullptr);
  GstMapInfo out;
  if (!copy || !gst_buffer_map(copy, &out, GST_MAP_WRITE)) {
    if (copy) gst_buffer_unref(copy);
    copy = nullptr;
    gst_video_frame_unmap(&frame);
    return false;
  }
  for (int row = 0; row < height; ++row) {
    // Row by row, because source rows lie a stride apart and the copy's rows follow each other
    // directly. The signed cast lets a negative stride step backwards.
    std::memcpy(out.data + static_cast<gsize>(row) * rowBytes,
                source + static_cast<gssize>(row) * stride, rowBytes);
  }
  gst_buffer_unmap(copy, &out);
  gst_video_frame_unmap(&frame);
  copyCaps = gst_caps_copy(caps);
  // Caps without features mean system memory. Left in place, the old ones would still claim that
  // the copy lies on the graphics card.
  for (guint i = 0; i < gst_caps_get_size(copyCaps); ++i) {
    gst_caps_set_features(copyCaps, i, nullptr);
  }
  return true;
}

// Runs on the streaming thread for each buffer that reaches the tapped pad. It asks the tap first,
// so an unused tap costs neither a caps lookup nor a copy, and it returns OK on all paths: a frame
// that can't be copied is missing from the tap but still flows on.
GstPadProbeReturn onSourceTapBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<SourceTapProbe*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !probe->tap->wantsBuffers()) return GST_PAD_PROBE_OK;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return GST_PAD_PROBE_OK;
  const GstClockTime now = gst_clock_get_time(probe->clock);
  const GstClockTime clockTime = clockTimeOf(pad, buffer, now);
  if (systemMemory(caps)) {
    probe->tap->push(buffer, caps, clockTime);
  } else if (probe->tap->hasConsumers()) {
    // Copies out of graphics memory only for real consumers, never for the
    // kept frame alone.
    GstBuffer* copy = nullptr;
    GstCaps* copyCaps = nullptr;
    if (packedCopy(buffer, caps, copy, copyCaps)) {
      probe->tap->push(copy, copyCaps, clockTime);
      gst_buffer_unref(copy);
      gst_caps_unref(copyCaps);
    }
  }
  gst_caps_unref(caps);
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Elements are added only in start(), through build(). The pipeline's name reads this->id because
// the parameter of that name has been moved from by then. alive_ is handed out as weak pointers to
// posted jobs and timers, which look at it before they use this object.
InputPipeline::InputPipeline(std::string id, InputSource source, const CompositionBackend& backend,
                             const GStreamerRuntime& runtime, VideoSurfaceManager& surfaces,
                             std::shared_ptr<FrameBridge> frameBridge,
                             std::shared_ptr<AudioBridge> audioBridge)
    : id(std::move(id)),
      source(std::move(source)),
      backend(backend),
      frameBridge(std::move(frameBridge)),
      audioBridge(std::move(audioBridge)),
      pipeline(std::make_unique<ManagedPipeline>("input:" + this->id, "input",
                                                 ManagedPipeline::Callbacks{})),
      chainChanges(std::make_shared<ChainChanges>()),
      lookProcessor(std::make_shared<LookProcessor>()),
      boxRoute(std::make_shared<BoxRoute>()),
      rotationAngle(std::make_shared<std::atomic<double>>(0.0)),
      runtime_(runtime),
      surfaces_(surfaces),
      alive_(std::make_shared<bool>(true)) {}

InputPipeline::~InputPipeline() {
  *alive_ = false;
  // The flag has fallen before this, so a job already waiting in the main loop returns without
  // touching the object.
  removeNetworkTick();
  stopHeads();
  // The members go in reverse order: the processing records, the heads' own
  // records, then the pipeline (brought to NULL within its bound) and the
  // bridges.
}

// Can run twice, from prepareStop() and again from the destructor; the cleared gpuElement keeps
// the second run from dropping the reference again. The card source is detached while that
// reference still holds the appsrc.
void InputPipeline::stopHeads() {
  if (sharedReader) sharedReader->stop();
  if (gpuElement) {
    if (source.shared.gpuSource) source.shared.gpuSource->detach();
    gst_object_unref(gpuElement);
    gpuElement = nullptr;
  }
}

// ---- start, stop and events -----------------------------------------------------------

bool InputPipeline::start(ManagedPipeline::Callbacks callbacks, Events events,
                          PipelineError& error) {
  // Stored before the pipeline runs, since a first sample can post its event as soon as data
  // flows.
  events_ = std::move(events);
  pipeline->setState(PipelineState::INITIALIZING, "");
  if (!build(error)) return false;
  // A file is played once it prerolled (FilePlayback.cpp).
  if (!pipeline->start(error, startPaused || playsOnceSettled())) return false;

  // Feeders from outside the pipeline are connected only after it started, so a failed build or
  // start returns with none of them running.
  if (sharedReader) sharedReader->start();
  if (gpuElement && source.shared.gpuSource) source.shared.gpuSource->attach(gpuElement);
  started = true;
  chainChanges->setRunning();

  if (mirrorFeed && source.mirrorTap) {
    // The callback captures the feed and not this object, so a push from the tap's side never
    // reaches into the input itself.
    mirrorSubscription = source.mirrorTap->subscribe(
        [feed = mirrorFeed](GstBuffer* buffer, GstCaps* caps, uint64_t) { feed->push(buffer, caps); },
        false);
  }

  const std::weak_ptr<bool> alive = alive_;
  // The given callbacks may destroy this pipeline (the owner drops it), so
  // each wrapper checks the alive flag before touching it.
  callbacks.onStateChanged = [this, alive, given = std::move(callbacks.onStateChanged)](
                                 PipelineState state, PipelineState previous,
                                 const std::string& reason) {
    if (given) given(state, previous, reason);
    const auto flag = alive.lock();
    if (!flag || !*flag) return;
    // A stop that wasn't asked for counts as a failure. After prepareStop() the stopped flag is
    // set, and runFailurePath() returns at once.
    if (state == PipelineState::STOPPED) {
      runFailurePath(reason.empty() ? "the source stopped" : reason);
    }
  };
  callbacks.onError = [this, alive, given = std::move(callbacks.onError)](
                          const PipelineError& failure) {
    if (given) given(failure);
    const auto flag = alive.lock();
    if (!flag || !*flag) return;
    // The hint is added to a copy: the given callback has already received the failure unchanged,
    // and only the failed event carries the longer text.
    std::string message = failure.message;
    if (failure.debug.find("not-negotiated") != std::string::npos) message += kNotNegotiatedHint;
    runFailurePath(message);
  };
  // An input without a receiver keeps the onWarning it was given, unwrapped.
  if (networkReceiver) {
    callbacks.onWarning = [this, alive, given = std::move(callbacks.onWarning)](
                              const std::string& element, const std::string& message) {
      if (given) given(element, message);
      const auto flag = alive.lock();
      if (!flag || !*flag || !networkReceiver) return;
      // The SRT source's own warnings are about the connection, not decoding.
      if (element != "src") networkReceiver->countDecodeWarning();
    };
    // Called on the source's and streaming threads: only posted from there.
    NetworkReceiver::Events receiverEvents;
    // These lambdas only pass the pointer on. It is used in the posted job, once the alive flag
    // has been checked on the main loop.
    receiverEvents.onConnected = [this, alive](bool present) {
      postEvent(this, alive, [present](Events& e) {
        if (e.signalPresent) e.signalPresent(present);
      });
    };
    receiverEvents.onSignalLost = [this, alive] {
      postEvent(this, alive, [](Events& e) {
        if (e.senderQuiet) e.senderQuiet();
      });
    };
    receiverEvents.onKeyframeRequest = [this, alive](const std::string& reason) {
      postEvent(this, alive, [reason](Events& e) {
        if (e.keyframeWanted) e.keyframeWanted(reason);
      });
    };
    networkReceiver->setEvents(std::move(receiverEvents));
    startNetworkTick();
  }
  // Installed last: until here the pipeline has the empty callbacks from the constructor, so a
  // start that fails is told by the return value and `error`, not through these wrappers.
  pipeline->callbacks = std::move(callbacks);

  log::info(Subsystem::INPUT, "Input " + id + " (" + kindName(source) +
                                  ") capturing on its own pipeline, " + backend.id + " memory");
  return true;
}

// The first message wins. An error that is followed by the STOPPED state reports the error's text
// once, and the later "the source stopped" is dropped because failedOnce is already set.
void InputPipeline::runFailurePath(const std::string& message) {
  if (stopped || failedOnce) return;
  failedOnce = true;
  postEvent(this, alive_, [message](Events& e) {
    if (e.failed) e.failed(message);
  });
}

// May be called from any thread, as it only queues the job. The checks are made when the job runs,
// so an event posted before a stop but reached after it is not delivered. They protect `self` only
// if the pipeline is destroyed on the main loop's thread; elsewhere it could vanish between check
// and call.
void InputPipeline::postEvent(InputPipeline* self, std::weak_ptr<bool> alive,
                              std::function<void(Events& events)> call) {
  postToMainLoop([self, alive = std::move(alive), call = std::move(call)] {
    const auto flag = alive.lock();
    if (!flag || !*flag || self->stopped) return;
    call(self->events_);
  });
}

// Makes the input quiet before its pipeline goes down. The stopped flag comes first, because
// events posted by the steps below, or by the pipeline as it stops, must no longer reach the
// owner.
void InputPipeline::prepareStop() {
  stopped = true;
  removeNetworkTick();
  stopMirror();
  stopHeads();
}

void InputPipeline::stop(const std::string& reason) { stopAll({this}, reason); }

// Works in two passes: all the inputs are prepared before the first pipeline is brought down, so
// none of them still feeds or reports while the others stop. The pointers must not be null.
void InputPipeline::stopAll(const std::vector<InputPipeline*>& pipelines,
                            const std::string& reason) {
  std::vector<ManagedPipeline*> managed;
  managed.reserve(pipelines.size());
  for (InputPipeline* input : pipelines) {
    input->prepareStop();
    managed.push_back(input->pipeline.get());
  }
  ManagedPipeline::stopAll(managed, reason);
}

// Feeders and events are already silenced when this returns; only the pipeline's own stop is left
// to finish, and `done` gets its result.
void InputPipeline::stopAsync(const std::string& reason, std::function<void(bool ok)> done) {
  prepareStop();
  pipeline->stopAsync(reason, std::move(done));
}

// Unsubscribes before the feed is released, so the subscription is gone by the time the feed lets
// go. An id of 0 means not subscribed, which makes a second call skip that step.
void InputPipeline::stopMirror() {
  if (mirrorSubscription != 0 && source.mirrorTap) source.mirrorTap->unsubscribe(mirrorSubscription);
  mirrorSubscription = 0;
  if (mirrorFeed) mirrorFeed->release();
}

void InputPipeline::startNetworkTick() {
  // Both pointers are weak: the timer must not keep the receiver alive, and a tick that finds
  // either one gone ends the timer.
  struct Tick {
    std::weak_ptr<bool> alive;
    std::weak_ptr<NetworkReceiver> receiver;
  };
  // The full variant takes a destroy function, which frees the Tick whether the timer ends itself
  // or removeNetworkTick() takes it away.
  networkTimer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kNetworkTickMs,
      [](gpointer data) -> gboolean {
        auto* tick = static_cast<Tick*>(data);
        const auto flag = tick->alive.lock();
        const auto receiver = tick->receiver.lock();
        if (!flag || !*flag || !receiver) return G_SOURCE_REMOVE;
        receiver->tick();
        return G_SOURCE_CONTINUE;
      },
      new Tick{alive_, networkReceiver}, [](gpointer data) { delete static_cast<Tick*>(data); });
}

void InputPipeline::removeNetworkTick() {
  if (networkTimer != 0) g_source_remove(networkTimer);
  networkTimer = 0;
}

// ---- reports --------------------------------------------------------------------------

Json InputPipeline::describe() const {
  Json out = {{"backend", backend.id},
              {"decoder", decoder.empty() ? Json(nullptr) : Json(decoder)},
              {"pipeline", pipeline->describe()}};
  if (sharedReader) {
    // The counters are loaded one by one while the reader may be running, so together they needn't
    // describe a single moment.
    out["sharedFrames"] = {{"frames", sharedReader->frames.load()},
                           {"torn", sharedReader->torn.load()},
                           {"missed", sharedReader->missed.load()},
                           {"copyUsTotal", sharedReader->copyUsTotal.load()},
                           {"copyUsMax", sharedReader->copyUsMax.load()},
                           {"width", sharedReader->width.load()},
                           {"height", sharedReader->height.load()}};
  }
  if (source.kind == 3 && source.shared.gpuSource) {
    Json counters = source.shared.gpuSource->counters();
    // Where graphics on the card aren't supported counters() is null, and adding a key to it would
    // turn it into an object; "gpuFrames" then stays null.
    if (counters.is_object()) counters["cpuStages"] = cpuStages;
    out["gpuFrames"] = std::move(counters);
  }
  return out;
}

// Looks the head's source up by its element name, "src". The text is empty when there is no such
// element, when it has no static "src" pad, or before that pad has caps.
std::string InputPipeline::sourceFormat() const {
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline->pipeline), "src");
  if (!src) return {};
  std::string text;
  if (GstPad* pad = gst_element_get_static_pad(src, "src")) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      gchar* written = gst_caps_to_string(caps);
      text = written;
      g_free(written);
      gst_caps_unref(caps);
    }
    gst_object_unref(pad);
  }
  gst_object_unref(src);
  return text;
}

// Has no effect on an input without a network receiver; nothing is remembered for later.
void InputPipeline::setClockOffset(int64_t ns) {
  if (networkReceiver) networkReceiver->clockOffsetNs.store(ns);
}

// Files and images share a kind, as do cameras and capture devices, so those two cases look
// further into the source. An unknown kind is called a test signal because build() makes one for
// it.
std::string InputPipeline::kindName(const InputSource& source) {
  switch (source.kind) {
    case 0: return source.device.backend == "platform" ? "camera" : "capture";
    case 1: return "testSignal";
    case 2: return source.file.image ? "image" : "file";
    case 3: return "graphic";
    case 4: return "screen";
    case 5: return "ndi";
    case 6: return "network";
    case 7: return "virtual";
    default: return "testSignal";
  }
}

// ---- building -------------------------------------------------------------------------

bool InputPipeline::build(PipelineError& error) {
  // Each step leaves the last element it linked here, and the next step links on from it. A test
  // signal with a fault passes on its identity, which the processing chain then extends up to the
  // tee.
  GstElement* tail = nullptr;
  bool headBuilt = false;
  switch (source.kind) {
    case InputSource::kCapture: headBuilt = buildCaptureHead(tail, error); break;
    // A file, image or NDI source, whose decoder adds its pads at run time.
    case InputSource::kFile:
    case InputSource::kNdi: headBuilt = buildFileHead(tail, error); break;
    case InputSource::kScreen: headBuilt = buildScreenHead(tail, error); break;
    case InputSource::kMirror: headBuilt = buildMirrorHead(tail, error); break;
    case InputSource::kShared: headBuilt = buildSharedHead(tail, error); break;
    case InputSource::kNetwork: headBuilt = buildNetworkHead(tail, error); break;
    // A test signal, and any kind this engine does not know.
    default: headBuilt = buildTestSignalHead(tail, error); break;
  }
  if (!headBuilt) return false;
  // A graphic kept on the graphics card without CPU work needs no chain.
  const bool chainless = source.kind == InputSource::kShared && gpuElement && !cpuStages;
  if (!chainless && !buildProcessing(tail, error)) return false;
  return buildHandoff(tail, error);
}

bool InputPipeline::buildTestSignalHead(GstElement*& tail, PipelineError& error) {
  GstElement* src = pipeline->add("videotestsrc", "src", error);
  if (!src) return false;
  // Live, the source makes frames at the pace of the clock. The hand-off syncs only files, so
  // nothing further down would hold a test signal to its rate.
  g_object_set(src, "is-live", TRUE, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "pattern", source.testSignal.pattern.c_str());

  GstElement* capsfilter = pipeline->add("capsfilter", "caps", error);
  if (!capsfilter) return false;
  const CameraMode& mode = source.sourceMode;
  GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
  // A field left unset lets the source choose it rather than asking for an
  // impossible empty format or zero size.
  if (!mode.format.empty()) gst_caps_set_simple(caps, "format", G_TYPE_STRING, mode.format.c_str(), nullptr);
  if (mode.width > 0) gst_caps_set_simple(caps, "width", G_TYPE_INT, mode.width, nullptr);
  if (mode.height > 0) gst_caps_set_simple(caps, "height", G_TYPE_INT, mode.height, nullptr);
  if (mode.rateNumerator > 0 && mode.rateDenominator > 0) {
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, mode.rateNumerator,
                        mode.rateDenominator, nullptr);
  }
  g_object_set(capsfilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (!pipeline->link(src, capsfilter, error)) return false;
  tail = capsfilter;

  // identity raises an error after this many buffers, which sends the input down its failure path;
  // below 1 the element is left out.
  if (source.testSignal.errorAfterFrames >= 1) {
    GstElement* fault = pipeline->add("identity", "fault", error);
    if (!fault) return false;
    g_object_set(fault, "error-after", source.testSignal.errorAfterFrames, nullptr);
    if (!pipeline->link(capsfilter, fault, error)) return false;
    tail = fault;
  }
  return true;
}

bool InputPipeline::buildHandoff(GstElement* tail, PipelineError& error) {
  GstElement* tee = pipeline->add("tee", "tee", error);
  if (!tee) return false;
  // Without this a tee that has no linked branch answers not-linked, and that stops the source.
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  if (!pipeline->link(tail, tee, error)) return false;
  if (!cropElement) {
    // Without a processing chain the tee sees the head's frames.
    addSourceTap(tee);
    watchFrameSize(tee);
  }
  pipeline->measureAt(tee, "input", true, true);
  if (networkReceiver) {
    GstPad* delivered = gst_element_get_static_pad(tee, "sink");
    networkReceiver->watchDelivered(delivered);
    gst_object_unref(delivered);
  }

  GstElement* queue = pipeline->add("queue", "handoff-queue", error);
  if (!queue) return false;
  GstElement* appsink = pipeline->add("appsink", "handoff", error);
  if (!appsink) return false;

  // The zero limits set below for bytes and time switch those limits off, leaving the buffer count
  // alone. A 3840x2160 frame of 4 bytes a pixel is 33,177,600 bytes, more than the queue's default
  // byte limit, so by default a single frame would already fill it.
  const bool paced = source.kind == 2;
  // A file is paced by its own time stamps: the queue blocks and the sink
  // syncs. Live inputs never block their head: both drop the oldest.
  g_object_set(queue, "max-size-buffers", paced ? 3u : 2u, "max-size-bytes", 0u, "max-size-time",
               guint64{0}, nullptr);
  if (!paced) {
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    pipeline->countQueueDrops(queue, "handoff");
  }
  g_object_set(appsink, "emit-signals", TRUE, "sync", paced ? TRUE : FALSE, "max-buffers", 1u,
               "drop", paced ? FALSE : TRUE, "enable-last-sample", FALSE, "qos", FALSE, nullptr);
  // Reaching PAUSED then doesn't wait for a picture to arrive at this sink.
  if (paced) g_object_set(appsink, "async", FALSE, nullptr);

  simulated_hardware::addInputFrameCost(appsink, id);

  // One context serves both signals, since onNewPreroll() leaves a mark in it that onNewSample()
  // reads. Only the new-sample connection has a destroy function; a second one on new-preroll
  // would delete the context twice.
  auto* context = new HandoffContext;
  context->bridge = frameBridge;
  context->file = fileContext;
  // Called on the streaming thread, so the owner hears of the first sample through the main loop.
  context->onFirstSample = [this, alive = std::weak_ptr<bool>(alive_)] {
    postEvent(this, alive, [this](Events&) { onFirstSample(); });
  };
  g_signal_connect_data(
      appsink, "new-sample", G_CALLBACK(onNewSample), context,
      [](gpointer data, GClosure*) { delete static_cast<HandoffContext*>(data); },
      static_cast<GConnectFlags>(0));
  if (paced) {
    g_signal_connect_data(appsink, "new-preroll", G_CALLBACK(onNewPreroll), context, nullptr,
                          static_cast<GConnectFlags>(0));
  }

  if (!pipeline->link(tee, queue, error) || !pipeline->link(queue, appsink, error)) return false;
  if (fileContext) {
    countFileEnds(appsink, fileContext);
    forgetPositionOnFlush(appsink, fileContext, true);
  }
  return true;
}

// The file is dealt with before the owner is told, so a firstFrame handler already finds
// fileOpened set.
void InputPipeline::onFirstSample() {
  onFileOpened();
  // Delivered under the same rule as every event; this already runs in a
  // posted job, so it is called here directly.
  if (events_.firstFrame) events_.firstFrame();
}

void InputPipeline::onFileOpened() {
  fileOpened = true;
  // The file's start in its demuxer's time is known now (FilePosition.h).
  if (fileContext && fileContext->join) planPasses();
  settlePlayback();
}

void InputPipeline::handOverPicture(HandoffContext& context, GstSample* sample, bool standsOn) {
  // A file held for its cue shows nothing from before the cue's seek.
  if (context.file && !handsOver(*context.file)) return;
  // Pushed before the cue callback runs and before the position is noted: whoever hears of the
  // cued picture, or reads the position, can rely on that picture having gone to the bridge.
  if (context.bridge) context.bridge->push(sample, standsOn);
  if (context.file) {
    if (cuedPictureCame(*context.file) && context.file->onCuedPicture) {
      context.file->onCuedPicture();
    }
    noteShownSample(*context.file, sample, true);
  }
}

GstFlowReturn InputPipeline::onNewSample(GstElement* appsink, gpointer data) {
  auto* context = static_cast<HandoffContext*>(data);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  // appsink gives no sample at the end of the stream or while it shuts down; neither is an error
  // of the flow.
  if (!sample) return GST_FLOW_OK;
  // A seek of a playing file prerolls its first picture, handed over then
  // (a pause right after the seek shows it), and renders the same picture
  // once it plays: handed over twice, it showed twice.
  if (context->prerolled.exchange(nullptr) != gst_sample_get_buffer(sample)) {
    // Reached unless this is the very buffer that was prerolled. The exchange clears the mark
    // either way, so at most one sample is skipped: after a preroll of A, the rendered A is left
    // out and the following B is handed over. The mark is only compared, never followed, and so
    // holds no reference.
    handOverPicture(*context, sample, false);
  }
  gst_sample_unref(sample);
  // Shared with the preroll handler: whichever comes first reports, once, even if the picture was
  // held back for a cue.
  if (!context->firstSampleSeen.exchange(true) && context->onFirstSample) context->onFirstSample();
  return GST_FLOW_OK;
}

GstFlowReturn InputPipeline::onNewPreroll(GstElement* appsink, gpointer data) {
  auto* context = static_cast<HandoffContext*>(data);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-preroll", &sample);
  if (!sample) return GST_FLOW_OK;
  // A picture prerolled while the file stands still (paused, cued, waiting
  // for a timed start) is the one it stands on.
  GST_OBJECT_LOCK(appsink);
  // The states are ordered, with PLAYING above PAUSED. A seek of a playing file also prerolls, but
  // its sink is still headed for PLAYING, so that picture isn't taken for one the file stands on.
  const bool headedForPause = GST_STATE_TARGET(appsink) <= GST_STATE_PAUSED;
  GST_OBJECT_UNLOCK(appsink);
  const bool standsOn = headedForPause && context->file && context->file->standsStill.load();
  handOverPicture(*context, sample, standsOn);
  // Marks the buffer for onNewSample(), which leaves it out when the same picture is rendered.
  context->prerolled = gst_sample_get_buffer(sample);
  gst_sample_unref(sample);
  if (!context->firstSampleSeen.exchange(true) && context->onFirstSample) context->onFirstSample();
  return GST_FLOW_OK;
}

// ---- probes ---------------------------------------------------------------------------

void InputPipeline::addSourceTap(GstElement* element) {
  if (!frameBridge || !element) return;
  // Sources that may fall silent keep their last frame for late consumers.
  const int32_t kind = source.kind;
  frameBridge->sourceTap->keepLast(kind == 2 || kind == 3 || kind == 4 || kind == 5 || kind == 7);
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (!pad) return;
  // The probe owns this record and the clock reference in it; both go through
  // freeSourceTapProbe().
  auto* probe = new SourceTapProbe{frameBridge->sourceTap, gst_system_clock_obtain()};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onSourceTapBuffer, probe, freeSourceTapProbe);
  gst_object_unref(pad);
}

// Follows the size from caps events, which come ahead of the first frame of a new format. The crop
// is worked out later, on the main loop, so the event and the frames behind it aren't held up for
// it.
void InputPipeline::watchFrameSize(GstElement* element) {
  if (!element) return;
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (!pad) return;
  struct Watch {
    InputPipeline* owner;
    std::weak_ptr<bool> alive;
  };
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        int width = 0;
        int height = 0;
        // Caps without an integer width and height leave the last known size as it is.
        if (!gst_structure_get_int(structure, "width", &width) ||
            !gst_structure_get_int(structure, "height", &height)) {
          return GST_PAD_PROBE_OK;
        }
        const auto* watch = static_cast<Watch*>(data);
        // The numbers are copied into the job because the caps belong to the event, which may be
        // gone when the job runs. The owner is touched only after the alive check.
        postToMainLoop([owner = watch->owner, alive = watch->alive, width, height] {
          const auto flag = alive.lock();
          if (!flag || !*flag) return;
          owner->frameWidth = width;
          owner->frameHeight = height;
          // Lives to the end of the job, so everything applyCrop() changes falls under one hold,
          // as in setFit().
          auto hold = owner->chainChanges->hold();
          owner->applyCrop();
        });
        return GST_PAD_PROBE_OK;
      },
      new Watch{this, alive_}, [](gpointer data) { delete static_cast<Watch*>(data); });
  gst_object_unref(pad);
}

}  // namespace tolvan
