// A scene's pipeline: building it, starting and stopping it, and its report.
// The hand-over of frames and the placing of layers are in
// ScenePipelinePush.cpp.
#include "production/ScenePipeline.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/MainLoop.h"
#include "production/FrameMirror.h"
#include "production/PadStyle.h"
#include "production/ProductionEngine.h"

namespace tolvan {
namespace {

constexpr const char* kPipelinePrefix = "scene-";
constexpr const char* kPipelineKind = "scene";
constexpr uint32_t kTapQueueBuffers = 4;

// What the mixer's src probe keeps: where the next picture starts.
struct OutputClock {
  // Shared with the scene, so a probe still running on a streaming thread has somewhere valid to
  // write whichever of the two goes first.
  std::shared_ptr<std::atomic<uint64_t>> nextPts;
  uint64_t frameDuration = 0;
};

// Runs on the mixer's streaming thread for each picture and lets it pass unchanged. A picture at
// 1,000,000,000 ns without a duration of its own, at 30 fps, puts the next start at 1,033,333,333
// ns. A picture without a timestamp leaves the last value standing.
GstPadProbeReturn onMixerOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& clock = *static_cast<OutputClock*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
    const uint64_t duration =
        GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : clock.frameDuration;
    // Relaxed is enough because the number stands alone: no other data is published along with it.
    clock.nextPts->store(GST_BUFFER_PTS(buffer) + duration, std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

// The crop of a branch whose mixer pad can't crop, kept by the probe that
// sets it from each caps event on its way into the cropper.
struct BranchCrop {
  CropFractions crop;
  GstElement* cropper = nullptr;  // borrowed: the probe sits on its pad
};

// Sees each downstream event before videocrop does and acts on caps only. The event always goes
// on, including when its caps name no size, and the cropper then keeps its earlier settings. The
// parsed caps belong to the event and are not unreferenced here.
GstPadProbeReturn onCropperCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  gint width = 0, height = 0;
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (!gst_structure_get_int(structure, "width", &width) ||
      !gst_structure_get_int(structure, "height", &height)) {
    return GST_PAD_PROBE_OK;
  }
  const auto& branch = *static_cast<BranchCrop*>(data);
  // No rectangle means no crop, so both sides below go back to 0. For a 1920x1080 source and a
  // 960x540 rectangle, right becomes 960 and bottom 540, wherever the rectangle lies in the
  // picture.
  const std::optional<CropRect> rect = sceneCropRect(branch.crop, width, height);
  // videocrop adds each frame's crop meta offset to its own left and top, so
  // the offset travels with the frames and the properties give the size:
  // exactly the rectangle the meta describes, even across a size change,
  // because this runs in order with the frames.
  g_object_set(branch.cropper, "left", 0, "top", 0, "right", rect ? width - rect->width : 0,
               "bottom", rect ? height - rect->height : 0, nullptr);
  return GST_PAD_PROBE_OK;
}

// One comparison serves four sides: the sum is above zero as soon as one side is, given that none
// is negative.
bool cropped(const SceneLayerSpec& spec) {
  return spec.crop.left + spec.crop.right + spec.crop.top + spec.crop.bottom > 0.0;
}

}  // namespace

ScenePipeline::ScenePipeline(std::string id, const SceneSpec& spec, CompositionBackend backend,
                             std::vector<std::shared_ptr<MediaTap>> sources,
                             std::shared_ptr<MediaTap> tap, CallbacksFactory callbacksFactory,
                             FailureCallback onFailed)
    : id_(std::move(id)),
      width_(spec.width),
      height_(spec.height),
      fps_(spec.fps),
      backend_(std::move(backend)),
      tap_(std::move(tap)),
      callbacksFactory_(std::move(callbacksFactory)),
      onFailed_(std::move(onFailed)) {
  // Sources are matched to layers by position. A list shorter than the layers leaves the rest
  // without a tap, which describe() reports as missing. Each layer is allocated on its own, so its
  // address stays put for the subscription callbacks that hold it. No pipeline exists until
  // start().
  layers_.reserve(spec.layers.size());
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    layers_.push_back(std::make_unique<Layer>(
        spec.layers[i], i < sources.size() ? std::move(sources[i]) : nullptr));
  }
}

// The flag is cleared first, so a failure report still queued on the main loop finds the scene
// gone and doesn't touch it. It is a plain bool, so the scene has to be destroyed on the thread
// that runs those tasks.
ScenePipeline::~ScenePipeline() {
  *alive_ = false;
  stop();
}

// Builds and starts the pipeline, then installs the callbacks, and lets frames in last. On failure
// the message is handed back and stop() releases whatever the build had already taken, so a
// half-built scene leaves nothing behind.
bool ScenePipeline::start(std::string& error) {
  pipeline_ = std::make_unique<ManagedPipeline>(kPipelinePrefix + id_, kPipelineKind,
                                                ManagedPipeline::Callbacks{});
  pipeline_->setState(PipelineState::INITIALIZING, "");
  PipelineError failure;
  if (!build(failure) || !pipeline_->start(failure)) {
    error = failure.message;
    stop();
    return false;
  }
  // Only now: failures of the build and start are returned, not reported.
  installCallbacks();
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // From here on follow() subscribes a layer itself when its tap changes; before this it only
    // swaps the tap and leaves subscribing to the loop below.
    running_ = true;
  }
  for (auto& layer : layers_) subscribe(*layer);
  return true;
}

// A layer without a tap is skipped and stays hidden until follow() brings it one. The callback
// keeps bare pointers to the scene and the layer, so the subscription must be ended before either
// goes, which detachTaps() does.
void ScenePipeline::subscribe(Layer& layer) {
  if (!layer.layerTap) return;
  // Low rate: a scene never holds Preview at its full rate.
  layer.subscription = layer.layerTap->subscribe(
      [this, target = &layer](GstBuffer* buffer, GstCaps* caps, uint64_t) {
        push(*target, buffer, caps);
      },
      true);
}

// Moves every layer showing this input to another tap, or to none when the tap is null. Layers
// already on that tap are skipped, so repeating a call doesn't interrupt their frames.
void ScenePipeline::follow(const std::string& inputId, const std::shared_ptr<MediaTap>& tap) {
  bool running = false;
  {
    // Read in a scope of its own, so the lock is free again before unsubscribe waits below. A
    // delivery that needed the lock could otherwise never finish, and neither would the wait.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    running = running_;
  }
  for (auto& owned : layers_) {
    Layer& layer = *owned;
    if (layer.spec.source != "input" || layer.spec.inputId != inputId || layer.layerTap == tap) {
      continue;
    }
    // Waits for a delivery in progress: nothing of the old tap comes after.
    if (layer.subscription != 0 && layer.layerTap) layer.layerTap->unsubscribe(layer.subscription);
    layer.subscription = 0;
    layer.layerTap = tap;
    {
      // The new input's first frame sets its caps and places the layer.
      std::unique_lock<std::shared_mutex> lock(mutex_);
      // The pointer is cleared as the reference is given back, so stop() can't release the same
      // caps twice. A width of 0 also makes describe() report no source size.
      if (layer.caps) gst_caps_unref(std::exchange(layer.caps, nullptr));
      layer.sourceWidth.store(0);
      layer.sourceHeight.store(0);
    }
    place(layer);  // hidden until then
    // Subscribing comes last: a frame of the new tap arriving earlier would have its caps and size
    // wiped by the reset above.
    if (running) subscribe(layer);
  }
}

// Lists each id once, in layer order: layers on a, b and a, all without a tap, give a and b. Only
// layers whose source is an input count, so this can be shorter than the layers describe() marks
// as missing.
std::vector<std::string> ScenePipeline::missingInputs() const {
  std::vector<std::string> ids;
  for (const auto& layer : layers_) {
    if (layer->spec.source != "input" || layer->layerTap) continue;
    if (std::find(ids.begin(), ids.end(), layer->spec.inputId) == ids.end()) {
      ids.push_back(layer->spec.inputId);
    }
  }
  return ids;
}

void ScenePipeline::installCallbacks() {
  ManagedPipeline::Callbacks callbacks =
      callbacksFactory_ ? callbacksFactory_(pipeline_->id) : ManagedPipeline::Callbacks{};
  // The factory's own error handler is moved into the new one and runs first, at once. The scene
  // is held only weakly, through its flag, so a pending error doesn't keep it alive. The message
  // is copied because the failure is only lent to the handler.
  callbacks.onError = [report = std::move(callbacks.onError), this,
                       alive = std::weak_ptr<bool>(alive_)](const PipelineError& failed) {
    if (report) report(failed);
    // Later, not inside the pipeline's own bus handler: the owner destroys
    // the pipeline in answer.
    postToMainLoop([this, alive, message = failed.message] {
      // Both tests are needed before the scene is touched: the pointer fails once the flag itself
      // is freed, and the value is false from the start of the destructor.
      const auto flag = alive.lock();
      if (flag && *flag && onFailed_) onFailed_(message);
    });
  };
  pipeline_->callbacks = std::move(callbacks);
}

void ScenePipeline::detachTaps() {
  for (auto& layer : layers_) {
    // Done without holding the lock, as unsubscribe waits for a running delivery. Clearing the
    // number makes a second call do nothing, while the tap itself stays with the layer.
    if (layer->subscription != 0 && layer->layerTap) layer->layerTap->unsubscribe(layer->subscription);
    layer->subscription = 0;
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  running_ = false;
}

// Also runs after a failed start and once more from the destructor, so each reference is tested
// and then cleared. The pipeline is stopped and dropped before the scene gives back its own
// references to the elements.
void ScenePipeline::stop() {
  // Unsubscribing waits for a delivery in progress; only then is the lock
  // taken, so a delivery never sees released elements.
  detachTaps();
  if (pipeline_) {
    pipeline_->stop("scene stopped");
    pipeline_.reset();
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (auto& layer : layers_) {
    if (layer->appsrc) gst_object_unref(layer->appsrc);
    if (layer->pad) gst_object_unref(layer->pad);
    if (layer->caps) gst_caps_unref(layer->caps);
    layer->appsrc = nullptr;
    layer->pad = nullptr;
    layer->caps = nullptr;
    layer->border.reset();
  }
  if (pipelineElement_) gst_object_unref(pipelineElement_);
  pipelineElement_ = nullptr;
}

Json ScenePipeline::describe() const {
  Json layers = Json::array();
  for (const auto& layer : layers_) {
    Json entry = layer->spec.toJson();
    // Read once, so the test below and the reported width can't differ when a frame changes the
    // size in between.
    const int32_t width = layer->sourceWidth.load();
    entry["missing"] = layer->layerTap == nullptr;
    entry["frames"] = layer->frames.load();
    entry["droppedFrames"] = layer->droppedFrames.load();
    entry["sourceSize"] = width >= 1 ? Json{{"width", width}, {"height", layer->sourceHeight.load()}}
                                     : Json(nullptr);
    layers.push_back(std::move(entry));
  }
  return {{"backend", backend_.id},
          {"layers", std::move(layers)},
          {"pipeline", pipeline_ ? pipeline_->describe() : Json(nullptr)}};
}

// The caller owns the returned pad reference and has to give it back on each of its failure paths.
// Null comes with the error filled in.
GstPad* ScenePipeline::requestPad(GstElement* mixer, PipelineError& error) {
  GstPad* pad = gst_element_request_pad_simple(mixer, "sink_%u");
  if (!pad) {
    error = PipelineError{"LINK_FAILED", std::string(GST_OBJECT_NAME(mixer)) + " gave no sink pad",
                          "compositor", "", "", false};
  }
  return pad;
}

// Lays the picture out from the bottom up: black background, layers, output caps, then the tap. A
// false return leaves the elements added so far in the pipeline, and start() clears them by
// calling stop().
bool ScenePipeline::build(PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  GstElement* background = p.add("videotestsrc", "background-src", error);
  if (!background) return false;
  gst_util_set_object_arg(G_OBJECT(background), "pattern", "black");
  // Live and at the scene's size and rate, so the mixer has a running input even when the scene
  // has no layers or none of them delivers frames.
  g_object_set(background, "is-live", TRUE, nullptr);

  GstElement* backgroundCaps = p.add("capsfilter", "background-caps", error);
  if (!backgroundCaps) return false;
  // A backend with an upload element gets NV12 in system memory, which that element takes to the
  // mixer; the others get the background in their own format straight away.
  GstCaps* caps = gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, backend_.upload ? "NV12" : backend_.format, "width",
      G_TYPE_INT, width_, "height", G_TYPE_INT, height_, "framerate", GST_TYPE_FRACTION, fps_, 1,
      nullptr);
  g_object_set(backgroundCaps, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (!p.link(background, backgroundCaps, error)) return false;
  GstElement* last = backgroundCaps;
  if (backend_.upload) {
    GstElement* upload = p.add(backend_.upload, "background-upload", error);
    if (!upload || !p.link(last, upload, error)) return false;
    last = upload;
  }

  GstElement* mixer = p.add(backend_.compositor, "compositor", error);
  if (!mixer) return false;
  // Asked first because mixers differ in whether they have this property.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(mixer), "background")) {
    gst_util_set_object_arg(G_OBJECT(mixer), "background", "black");
  }
  GstElement* backgroundQueue = p.add("queue", "background-queue", error);
  if (!backgroundQueue) return false;
  ProductionEngine::configureLeakyQueue(backgroundQueue);
  if (!p.link(last, backgroundQueue, error)) return false;
  // Unlike the layers' pads, this one is never changed after it is set up, so its reference is
  // given back as soon as it is linked. Its zorder of 0 keeps it below the layers, which start at
  // 1.
  GstPad* backgroundPad = requestPad(mixer, error);
  if (!backgroundPad) return false;
  g_object_set(backgroundPad, "xpos", 0, "ypos", 0, "width", width_, "height", height_, "zorder",
               0u, "alpha", 1.0, nullptr);
  const bool linked = p.linkToPad(backgroundQueue, backgroundPad, error);
  gst_object_unref(backgroundPad);
  if (!linked) return false;

  for (size_t i = 0; i < layers_.size(); ++i) {
    if (!buildLayer(i, mixer, error)) return false;
  }

  GstElement* composedCaps = p.add("capsfilter", "composed-caps", error);
  if (!composedCaps) return false;
  caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, backend_.format, "width",
                             G_TYPE_INT, width_, "height", G_TYPE_INT, height_, "framerate",
                             GST_TYPE_FRACTION, fps_, 1, nullptr);
  if (backend_.memory) {
    // Plain video/x-raw stands for system memory, so without this feature the caps would refuse
    // the frames of a mixer working in the backend's own memory. The caps take over the features
    // object, and only the caps are released below.
    gst_caps_set_features(caps, 0, gst_caps_features_new(backend_.memory, nullptr));
  }
  g_object_set(composedCaps, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* tapQueue = addTapBranch(p, kPipelinePrefix, tap_, kTapQueueBuffers, error);
  if (!tapQueue || !p.link(mixer, composedCaps, error) || !p.link(composedCaps, tapQueue, error)) {
    return false;
  }
  p.measureAt(composedCaps, "scene", false, false);

  GstPad* mixerSrc = gst_element_get_static_pad(mixer, "src");
  if (mixerSrc) {
    // Used for pictures that carry no duration: 33,333,333 ns at 30 fps. Rates below 2 count as 1,
    // which avoids dividing by zero and keeps a negative rate from turning into a huge unsigned
    // number.
    const uint64_t frameDuration = GST_SECOND / static_cast<uint64_t>(fps_ < 2 ? 1 : fps_);
    // The probe owns its clock record and deletes it when the probe is removed; only the counter
    // inside is shared with the scene.
    gst_pad_add_probe(mixerSrc, GST_PAD_PROBE_TYPE_BUFFER, onMixerOutput,
                      new OutputClock{nextOutputPts_, frameDuration},
                      [](gpointer data) { delete static_cast<OutputClock*>(data); });
    gst_object_unref(mixerSrc);
  }

  std::unique_lock<std::shared_mutex> lock(mutex_);
  // A reference of the scene's own, given back in stop() after the pipeline has been dropped.
  pipelineElement_ = GST_ELEMENT(gst_object_ref(p.pipeline));
  return true;
}

// Makes one branch: appsrc, queue, then a cropper and a flip only where the mixer's pad can't do
// that work. The pad is requested before those are chosen because its properties decide on the
// crop. The layer receives its elements only at the very end, so until then each failure has to
// release the pad here.
bool ScenePipeline::buildLayer(size_t index, GstElement* mixer, PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  Layer& layer = *layers_[index];
  const std::string prefix = "layer" + std::to_string(index) + "-";
  // Pushing never waits: blocking is off and a byte limit of 0 means none, so a slow scene doesn't
  // hold up the thread delivering the frames. Buffers keep the timestamps they are pushed with.
  GstElement* appsrc = p.add("appsrc", (prefix + "src").c_str(), error, [](GstElement* src) {
    g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", static_cast<guint64>(0), nullptr);
  });
  if (!appsrc) return false;
  GstElement* queue = p.add("queue", (prefix + "queue").c_str(), error);
  if (!queue || !p.link(appsrc, queue, error)) return false;
  ProductionEngine::configureLeakyQueue(queue);

  GstPad* pad = requestPad(mixer, error);
  if (!pad) return false;
  // Layers stack in list order above the background: index 0 gets zorder 1, index 2 gets 3. The
  // pad starts fully transparent, so nothing shows before the layer is placed.
  g_object_set(pad, "zorder", static_cast<guint>(index + 1), "alpha", 0.0, nullptr);
  GstElement* last = queue;
  // Mixers whose pads can't crop (compositor) get the crop drawn in the
  // branch; the others crop on the pad when the layer is placed.
  if (cropped(layer.spec) && !g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "crop-left")) {
    GstElement* cropper = p.add("videocrop", (prefix + "crop").c_str(), error);
    if (!cropper || !p.link(last, cropper, error)) {
      gst_object_unref(pad);
      return false;
    }
    GstPad* cropperSink = gst_element_get_static_pad(cropper, "sink");
    // The probe keeps the crop fractions rather than pixels, as the source's size is known only
    // when its caps arrive and may change later. Its record is deleted along with the probe.
    gst_pad_add_probe(cropperSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onCropperCaps,
                      new BranchCrop{layer.spec.crop, cropper},
                      [](gpointer data) { delete static_cast<BranchCrop*>(data); });
    gst_object_unref(cropperSink);
    last = cropper;
  }
  // Mixers whose pads can't mirror get the layer's frames mirrored here,
  // after the crop, whose sides are the source's.
  const PictureStyle& style = layer.spec.style;
  if ((style.flipH || style.flipV) && !pad_style::mixerPadsHave(mixer, "video-direction")) {
    if (backend_.flipper) {
      GstElement* flip = p.add(backend_.flipper, (prefix + "flip").c_str(), error);
      if (!flip || !p.link(last, flip, error)) {
        gst_object_unref(pad);
        return false;
      }
      gst_util_set_object_arg(G_OBJECT(flip), "video-direction", pad_style::direction(style));
      last = flip;
    } else if (backend_.memory) {
      // Here the mirroring hangs on the source pad of the branch's last element. No element is
      // added, so the same one is still linked to the mixer below.
      auto mirror = std::make_shared<FrameMirror>();
      mirror->set(style);
      GstPad* leaving = gst_element_get_static_pad(last, "src");
      FrameMirror::attach(leaving, std::move(mirror));
      if (leaving) gst_object_unref(leaving);
    }
  }
  if (!p.linkToPad(last, pad, error)) {
    gst_object_unref(pad);
    return false;
  }
  layer.zorder = static_cast<uint32_t>(index + 1);
  // A border needs a width of at least 1 and a colour whose top byte isn't zero: 0x00FFFFFF adds
  // none, 0x80FFFFFF does. Extra elements are made only when the mixer's pads can't draw it.
  if (style.borderWidth >= 1 && (style.borderColor >> 24) != 0 &&
      !pad_style::mixerPadsHave(mixer, "border-width")) {
    layer.border = PictureBorder::add(p, mixer, backend_, prefix, fps_, false, error);
    if (!layer.border) {
      gst_object_unref(pad);
      return false;
    }
  }
  // The layer gets an additional reference to the appsrc but takes over the one requestPad()
  // returned for the pad. Both are released in stop(), and both are set under the lock so that a
  // reader holding it sees either neither or the pair.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  layer.appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  layer.pad = pad;
  return true;
}

}  // namespace tolvan
