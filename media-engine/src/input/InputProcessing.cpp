// The processing chain of an input pipeline, between its head and its
// hand-off: conversion to the input's target size and rate, 4:2:2 to NV12
// before an upload, crop, the fit to the size it is drawn at (InputFit.cpp),
// the CPU look, rotation (InputRotation.cpp), upload and GPU scale. Every stage exists in the graph always and passes frames
// through untouched while it has nothing to do. For a 1080p NV12 camera
// converted to 720p at 15 fps on the CPU backend the chain is:
//
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1 ! videorate ! video/x-raw,framerate=15/1 ! videoscale ! video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1 ! videocrop ! videoscale ! capsfilter ! videoconvert ! capsfilter ! videoflip ! videoscale ! capsfilter ! videocrop ! video/x-raw ! fakesink
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "gst/GStreamerRuntime.h"
#include "input/ChainCaps.h"
#include "input/ChainChanges.h"
#include "input/InputPipeline.h"
#include "input/LookProcessor.h"
#include "input/RgbaFrameProbe.h"

namespace tolvan {
using chain::nearest;
using chain::setFilterCaps;
using chain::sizeCaps;

namespace {

constexpr double kMaxCrop = 0.95;
constexpr double kUnchangedCrop = 0.000001;
constexpr int32_t kMinCroppedPixels = 16;
constexpr double kRateTolerance = 0.005;

bool is422(const std::string& format) {
  return format == "YUY2" || format == "UYVY" || format == "YVYU";
}

// Makes the chain's changes asked while running at the next buffer, on the
// streaming thread, so that no caps query sees half of a change and no frame
// is cut by half a crop.
GstPadProbeReturn onChainBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<ChainChanges>*>(data))->apply();
  return GST_PAD_PROBE_OK;
}

// The chain's own converters take every change of its settings, so nothing
// upstream of it has to negotiate again. A decoder behind a queue would do
// that on a thread of its own, through the chain, while the chain's thread
// makes the next change.
GstPadProbeReturn onChainReconfigure(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  return event && GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE ? GST_PAD_PROBE_DROP
                                                                 : GST_PAD_PROBE_OK;
}

struct LookProbe {
  std::shared_ptr<LookProcessor> processor;
  RgbaFrameProbe frames;
};

GstPadProbeReturn onLookBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<LookProbe*>(data);
  if (!probe->processor->active()) return GST_PAD_PROBE_OK;
  probe->frames.edit(pad, info, [&](uint8_t* pixels, int width, int height, int stride) {
    probe->processor->process(pixels, width, height, stride);
  });
  return GST_PAD_PROBE_OK;
}

}  // namespace

GstElement* InputPipeline::append(GstElement*& tail, const char* factory, const char* name,
                                  PipelineError& error) {
  GstElement* element = pipeline->add(factory, name, error);
  if (!element || !pipeline->link(tail, element, error)) return nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "n-threads")) {
    // Conversion rows split over a few threads, leaving the machine to the
    // other inputs.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    g_object_set(element, "n-threads", threads, nullptr);
  }
  tail = element;
  return element;
}

bool InputPipeline::buildProcessing(GstElement*& tail, PipelineError& error) {
  const CameraMode& mode = source.sourceMode;
  const std::optional<CameraModeRequest>& target = source.conversionTarget;
  // A target without a size keeps the source's.
  const bool scaleWanted = target && target->width > 0 && target->height > 0 &&
                           (target->width != mode.width || target->height != mode.height);
  const bool gpuScale = scaleWanted && backend.upload && backend.scaler &&
                        runtime_.hasElement(backend.scaler) &&
                        (!backend.converter || runtime_.hasElement(backend.converter));
  if (target && !buildConversion(tail, scaleWanted && !gpuScale, error)) return false;

  if (backend.upload && is422(mode.format)) {
    // Uploads take NV12 far better than packed 4:2:2.
    if (!append(tail, "videoconvert", "convert-422", error)) return false;
    GstElement* caps = append(tail, "capsfilter", "convert-422-caps", error);
    if (!caps) return false;
    setFilterCaps(caps, gst_caps_from_string("video/x-raw, format=(string)NV12"));
  }

  cropElement = append(tail, "videocrop", "crop", error);
  if (!cropElement) return false;
  GstPad* cropSink = gst_element_get_static_pad(cropElement, "sink");
  gst_pad_add_probe(cropSink, GST_PAD_PROBE_TYPE_BUFFER, onChainBuffer,
                    new std::shared_ptr<ChainChanges>(chainChanges),
                    [](gpointer data) { delete static_cast<std::shared_ptr<ChainChanges>*>(data); });
  gst_pad_add_probe(cropSink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onChainReconfigure, nullptr,
                    nullptr);
  gst_object_unref(cropSink);
  addSourceTap(cropElement);
  const int32_t kind = source.kind;
  // Sources that choose or change their own size tell it by their caps.
  if (kind == InputSource::kFile || kind == InputSource::kShared || kind == InputSource::kScreen ||
      kind == InputSource::kNdi || kind == InputSource::kNetwork || kind == InputSource::kMirror ||
      (kind == InputSource::kCapture && source.device.kind == "card")) {
    watchFrameSize(cropElement);
  }
  const bool cpuScaled = scaleWanted && !gpuScale;
  frameWidth = cpuScaled ? target->width : mode.width;
  frameHeight = cpuScaled ? target->height : mode.height;

  // Composing on the CPU, the cropped picture is scaled here to the size it
  // is drawn at; on the graphics card, the card scales it.
  if (!backend.upload && !buildFit(tail, error)) return false;

  if (!append(tail, "videoconvert", "look-convert", error)) return false;
  lookCaps = append(tail, "capsfilter", "look-caps", error);
  if (!lookCaps) return false;
  GstPad* lookSrc = gst_element_get_static_pad(lookCaps, "src");
  gst_pad_add_probe(lookSrc, GST_PAD_PROBE_TYPE_BUFFER, onLookBuffer,
                    new LookProbe{lookProcessor, {}},
                    [](gpointer data) { delete static_cast<LookProbe*>(data); });
  gst_object_unref(lookSrc);
  applyLookCaps();

  if (!buildRotation(tail, error)) return false;
  if (fitCaps && source.kind == InputSource::kFile && source.file.image &&
      !buildStillHold(tail, error)) {
    return false;
  }

  if (backend.upload && !append(tail, backend.upload, "upload", error)) return false;
  if (gpuScale) {
    // The GPU scaler takes RGBA only; the converter passes RGBA through.
    if (backend.converter && !append(tail, backend.converter, "scale-convert", error)) return false;
    if (!append(tail, backend.scaler, "scale", error)) return false;
    scaleCaps = append(tail, "capsfilter", "scale-caps", error);
    if (!scaleCaps) return false;
    scaleWidth = target->width;
    scaleHeight = target->height;
    scaleFeature = backend.memory ? backend.memory : "";
    chainChanges->setCaps(scaleCaps, sizeCaps(scaleWidth, scaleHeight, scaleFeature.c_str()));
  }
  applyCrop();
  return true;
}

bool InputPipeline::buildConversion(GstElement*& tail, bool cpuScale, PipelineError& error) {
  const CameraModeRequest& target = *source.conversionTarget;
  const CameraMode& mode = source.sourceMode;
  const double modeRate = mode.rateDenominator != 0
                              ? static_cast<double>(mode.rateNumerator) / mode.rateDenominator
                              : 0.0;
  // A target without a rate keeps the source's.
  if (target.rateNumerator > 0 && target.rateDenominator > 0 &&
      std::abs(target.rate() - modeRate) > kRateTolerance) {
    if (!append(tail, "videorate", "rate", error)) return false;
    GstElement* rateCaps = append(tail, "capsfilter", "rate-caps", error);
    if (!rateCaps) return false;
    setFilterCaps(rateCaps, gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION,
                                                target.rateNumerator, target.rateDenominator,
                                                nullptr));
  }
  if (cpuScale) {
    if (!append(tail, "videoscale", "scale", error)) return false;
    GstElement* caps = append(tail, "capsfilter", "scale-caps", error);
    if (!caps) return false;
    setFilterCaps(caps, sizeCaps(target.width, target.height));
  }
  return true;
}

// ---- crop ----------------------------------------------------------------------------

void InputPipeline::setCrop(double left, double right, double top, double bottom) {
  left = std::clamp(left, 0.0, kMaxCrop);
  right = std::clamp(right, 0.0, kMaxCrop);
  top = std::clamp(top, 0.0, kMaxCrop);
  bottom = std::clamp(bottom, 0.0, kMaxCrop);
  const bool same = std::abs(left - cropLeft) <= kUnchangedCrop &&
                    std::abs(right - cropRight) <= kUnchangedCrop &&
                    std::abs(top - cropTop) <= kUnchangedCrop &&
                    std::abs(bottom - cropBottom) <= kUnchangedCrop;
  cropLeft = left;
  cropRight = right;
  cropTop = top;
  cropBottom = bottom;
  if (same) return;
  {
    auto hold = chainChanges->hold();
    applyCrop();
    checkGpuRoute();
  }
  chainChanged();
}

void InputPipeline::applyCrop() {
  const int32_t w = frameWidth;
  const int32_t h = frameHeight;
  if (!cropElement || w < 1 || h < 1) return;
  // Even counts keep chroma rows and columns whole.
  const int32_t left = 2 * nearest(cropLeft * w / 2);
  const int32_t right = 2 * nearest(cropRight * w / 2);
  const int32_t top = 2 * nearest(cropTop * h / 2);
  const int32_t bottom = 2 * nearest(cropBottom * h / 2);
  if (w - left - right < kMinCroppedPixels || h - top - bottom < kMinCroppedPixels) {
    // Too little would be left: the crop in effect stays. A frame that is
    // small anyway still gets its sizes below.
    if (left > 0 || right > 0 || top > 0 || bottom > 0) return;
  } else {
    chainChanges->setMargins(cropElement, left, right, top, bottom);
    cropPixels = {left, right, top, bottom};
  }

  const int32_t keptWidth = w - cropPixels[0] - cropPixels[1];
  const int32_t keptHeight = h - cropPixels[2] - cropPixels[3];
  outputWidth = keptWidth;
  outputHeight = keptHeight;
  if (scaleCaps) {
    outputWidth = std::max(16, 2 * nearest(static_cast<double>(keptWidth) * scaleWidth / w / 2));
    outputHeight = std::max(16, 2 * nearest(static_cast<double>(keptHeight) * scaleHeight / h / 2));
  }
  applyFit(keptWidth, keptHeight);

  const int32_t cutWidth = w - left - right;
  const int32_t cutHeight = h - top - bottom;
  if (cutWidth != croppedWidth || cutHeight != croppedHeight) {
    croppedWidth = cutWidth;
    croppedHeight = cutHeight;
    applyRotation();
  }
  if (scaleCaps) {
    // The GPU scales the cropped picture by the factor of the whole frame.
    const int32_t width = std::max(16, 2 * nearest(static_cast<double>(cutWidth) / w * scaleWidth / 2));
    const int32_t height =
        std::max(16, 2 * nearest(static_cast<double>(cutHeight) / h * scaleHeight / 2));
    chainChanges->setCaps(scaleCaps, sizeCaps(width, height, scaleFeature.c_str()));
  }
}

// ---- look ----------------------------------------------------------------------------

void InputPipeline::setLook(const LookParams& params) {
  lookProcessor->set(params);
  if (stillChanges) stillChanges->fetch_add(1);
  const bool active = lookProcessor->active();
  if (active != lookActive) {
    lookActive = active;
    auto hold = chainChanges->hold();
    applyLookCaps();
    checkGpuRoute();
  }
  chainChanged();
}

void InputPipeline::applyLookCaps() {
  if (!lookCaps) return;
  const bool freeAngle =
      rotationDegrees != 0.0 && std::abs(std::remainder(rotationDegrees, 90.0)) >= 0.01;
  // Anything else lets look-convert pass frames through untouched.
  GstCaps* caps = lookActive || freeAngle
                      ? gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", nullptr)
                      : gst_caps_new_any();
  chainChanges->setCaps(lookCaps, caps);
}

// ---- the route of a graphic on the graphics card ---------------------------------------

bool InputPipeline::cpuStagesWanted() const {
  return lookActive || rotationDegrees != 0.0 || cropLeft > 0.0 || cropRight > 0.0 ||
         cropTop > 0.0 || cropBottom > 0.0;
}

void InputPipeline::checkGpuRoute() {
  if (!started || !gpuElement || gpuRebuildRequested) return;
  if (cpuStagesWanted() == cpuStages) return;
  gpuRebuildRequested = true;
  const std::string reason = cpuStages
                                 ? "nothing left to do on the CPU — straight from the graphics card again"
                                 : "a crop, look or rotation needs its frames on the CPU";
  postEvent(this, alive_, [reason](Events& e) {
    if (e.gpuRouteRebuild) e.gpuRouteRebuild(reason);
  });
}

}  // namespace tolvan
