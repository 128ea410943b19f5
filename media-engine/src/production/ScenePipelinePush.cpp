// A scene's layers at work: frames handed from the source taps into the
// layers' appsrcs on the taps' delivery threads, and each layer's pad placed
// on the main loop once its source's size is known.
#include "production/ScenePipeline.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/MainLoop.h"
#include "production/PadStyle.h"
#include "production/ProductionEngine.h"

namespace tolvan {
namespace {

// Frames an appsrc may hold before newer ones are dropped: the layer is
// behind, and the newest frames win once it catches up.
constexpr guint64 kMaxQueuedFrames = 2;

int32_t rounded(double value) { return static_cast<int32_t>(std::lround(value)); }

}  // namespace

void ScenePipeline::push(Layer& layer, GstBuffer* buffer, GstCaps* caps) {
  if (!buffer || !caps) return;
  // Deliveries share the lock; only start and stop take it alone, and then
  // no frame is wanted, so a delivery never waits for them.
  std::shared_lock<std::shared_mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !running_ || !layer.appsrc || !pipelineElement_) return;
  GstClock* clock = gst_element_get_clock(pipelineElement_);
  if (!clock) return;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(pipelineElement_);
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return;

  // "current-level-buffers", read without a property lookup per frame.
  if (gst_app_src_get_current_level_buffers(GST_APP_SRC(layer.appsrc)) >= kMaxQueuedFrames) {
    layer.droppedFrames.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  if (caps != layer.caps && (!layer.caps || !gst_caps_is_equal(caps, layer.caps))) {
    g_object_set(layer.appsrc, "caps", caps, nullptr);
    gst_caps_replace(&layer.caps, caps);
    gint width = 0, height = 0;
    const GstStructure* structure = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0)
                                                                 : nullptr;
    if (structure && gst_structure_get_int(structure, "width", &width) &&
        gst_structure_get_int(structure, "height", &height) &&
        (width != layer.sourceWidth.load() || height != layer.sourceHeight.load())) {
      layer.sourceWidth.store(width);
      layer.sourceHeight.store(height);
      postToMainLoop([this, alive = std::weak_ptr<bool>(alive_), target = &layer] {
        const auto flag = alive.lock();
        if (flag && *flag) place(*target);
      });
    }
  }

  // The source's buffer is shared with the tap's other consumers: a copy of
  // its header carries the crop and the new times, the pixels stay shared.
  GstBuffer* copy = gst_buffer_copy(buffer);
  if (const std::optional<CropRect> rect =
          sceneCropRect(layer.spec.crop, layer.sourceWidth.load(), layer.sourceHeight.load())) {
    GstVideoCropMeta* meta = gst_buffer_get_video_crop_meta(copy);
    if (!meta) meta = gst_buffer_add_video_crop_meta(copy);
    meta->x = static_cast<guint>(rect->x);
    meta->y = static_cast<guint>(rect->y);
    meta->width = static_cast<guint>(rect->width);
    meta->height = static_cast<guint>(rect->height);
  }
  // Due now, or as the mixer's next picture when that starts earlier, so
  // the mixer takes it at once rather than a picture later.
  const uint64_t runningTime = now - base;
  const uint64_t next = nextOutputPts_->load(std::memory_order_relaxed);
  GST_BUFFER_PTS(copy) = next != GST_CLOCK_TIME_NONE && next < runningTime ? next : runningTime;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(layer.appsrc, "push-buffer", copy, &flow);
  gst_buffer_unref(copy);
  layer.frames.fetch_add(1, std::memory_order_relaxed);
}

void ScenePipeline::place(Layer& layer) {
  GstPad* pad = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (layer.pad) pad = GST_PAD(gst_object_ref(layer.pad));
  }
  if (!pad) return;
  const SceneLayerSpec& spec = layer.spec;
  const CropFractions& crop = spec.crop;
  const int32_t sourceWidth = layer.sourceWidth.load();
  const int32_t sourceHeight = layer.sourceHeight.load();
  if (!layer.layerTap || sourceWidth < 1) {
    // Its input is gone, or the one now under its id has sent no frame
    // yet: the mixer would go on drawing the last frame it had.
    g_object_set(pad, "alpha", 0.0, nullptr);
    if (layer.border) layer.border->draw({0, 0, 0, 0}, 0, 0, layer.zorder, 0.0);
    gst_object_unref(pad);
    layer.placedWidth = layer.placedHeight = -1;
    return;
  }

  const double boxX = spec.x * width_;
  const double boxY = spec.y * height_;
  const double boxWidth = spec.width * width_;
  const double boxHeight = spec.height * height_;
  double drawnWidth = boxWidth;
  double drawnHeight = boxHeight;
  const double croppedWidth = (1.0 - crop.left - crop.right) * sourceWidth;
  const double croppedHeight = (1.0 - crop.top - crop.bottom) * sourceHeight;
  if (spec.fit == "contain" && croppedWidth > 0.0 && croppedHeight > 0.0) {
    const double scale = std::min(boxWidth / croppedWidth, boxHeight / croppedHeight);
    drawnWidth = croppedWidth * scale;
    drawnHeight = croppedHeight * scale;
  }
  const int32_t width = std::max(1, rounded(drawnWidth));
  const int32_t height = std::max(1, rounded(drawnHeight));
  const int32_t x = rounded(boxX + (boxWidth - drawnWidth) / 2.0);
  const int32_t y = rounded(boxY + (boxHeight - drawnHeight) / 2.0);
  const double alpha = std::clamp(spec.opacity, 0.0, 1.0);
  g_object_set(pad, "xpos", x, "ypos", y, "width", width, "height", height, "alpha",
               pad_style::padAlpha(pad, spec.style.blend, alpha), nullptr);
  // A pad that crops draws the rectangle the frames' crop meta describes;
  // other mixers get it cropped in the layer's branch.
  if (const std::optional<CropRect> rect = sceneCropRect(crop, sourceWidth, sourceHeight);
      rect && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "crop-left")) {
    g_object_set(pad, "crop-left", rect->x, "crop-top", rect->y, "crop-right",
                 sourceWidth - rect->x - rect->width, "crop-bottom",
                 sourceHeight - rect->y - rect->height, nullptr);
  }
  ProductionEngine::setPadStyle(pad, spec.style);
  if (layer.border) {
    layer.border->draw({x, y, width, height}, spec.style.borderWidth, spec.style.borderColor,
                       layer.zorder, alpha);
  }
  gst_object_unref(pad);
  layer.placedWidth = width;
  layer.placedHeight = height;
}

}  // namespace tolvan
