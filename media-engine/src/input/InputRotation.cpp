// Rotation in an input's processing chain, and the cut to the part of the
// input that its picture shows. Right angles turn with videoflip. Any other
// angle scales the cropped frame to the box the composition draws it at,
// puts it in a transparent box (videobox, linked in only while such an
// angle is wanted) large enough for the turned picture, and turns it there
// on the CPU. Last, videocrop "rotate-window" cuts away what falls outside
// the picture. A 30-degree turn of a 1080p frame:
//
//   gst-launch-1.0 videotestsrc num-buffers=1 ! video/x-raw,width=1920,height=1080 ! videoflip ! videoscale ! video/x-raw,format=RGBA,width=1920,height=1080,pixel-aspect-ratio=1/1 ! videobox border-alpha=0 left=-142 right=-142 top=-408 bottom=-408 ! videocrop ! video/x-raw ! fakesink

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/Log.h"
#include "gst/UnflippedFrames.h"
#include "input/BoxRoute.h"
#include "input/ChainCaps.h"
#include "input/ChainChanges.h"
#include "input/InputPipeline.h"
#include "input/LookProcessor.h"
#include "input/RgbaFrameProbe.h"

namespace tolvan {

using chain::nearest;

namespace {

constexpr double kUnchangedAngle = 0.000001;
constexpr double kAngleTolerance = 0.01;
constexpr double kUnchangedBox = 2.0;

bool rightAngle(double degrees) {
  return degrees != 0.0 && std::abs(std::remainder(degrees, 90.0)) < kAngleTolerance;
}

bool freeAngle(double degrees) { return degrees != 0.0 && !rightAngle(degrees); }

std::shared_ptr<std::atomic<bool>> wantedOf(const std::shared_ptr<BoxRoute>& route) {
  return {route, &route->wanted};
}

bool relink(GstElement* from, GstElement* to) {
  return gst_element_link_pads(from, "src", to, "sink");
}

// Runs when no data flows through rotate-caps' src pad: takes the
// transparent box out of the chain or links it in.
GstPadProbeReturn onBoxRouteIdle(GstPad*, GstPadProbeInfo*, gpointer data) {
  BoxRoute& route = **static_cast<std::shared_ptr<BoxRoute>*>(data);
  const bool wanted = route.wanted.load();
  if (wanted != route.linked.load()) {
    bool ok = false;
    if (wanted) {
      gst_element_unlink_pads(route.rotateCaps, "src", route.rotateWindow, "sink");
      ok = relink(route.rotateCaps, route.rotateBox) && relink(route.rotateBox, route.rotateWindow);
    } else {
      gst_element_unlink_pads(route.rotateCaps, "src", route.rotateBox, "sink");
      gst_element_unlink_pads(route.rotateBox, "src", route.rotateWindow, "sink");
      ok = relink(route.rotateCaps, route.rotateWindow);
    }
    if (!ok) {
      log::warning(Subsystem::INPUT, std::string("Rotation: couldn't ") +
                                         (wanted ? "link in" : "take out") + " the transparent pad");
    }
    route.linked = wanted;
  }
  route.switching = false;
  return GST_PAD_PROBE_REMOVE;
}

// Moves the transparent box in or out of the running chain when asked; the
// frames that arrive meanwhile are dropped.
GstPadProbeReturn onBoxRouteBuffer(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto& route = *static_cast<std::shared_ptr<BoxRoute>*>(data);
  const bool wanted = route->wanted.load();
  if (wanted == route->linked.load()) return GST_PAD_PROBE_OK;
  if (wanted) {
    // The box comes in only with the RGBA frames it is made for.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const char* format = s ? gst_structure_get_string(s, "format") : nullptr;
    const bool rgba = format && std::string_view(format) == "RGBA";
    if (caps) gst_caps_unref(caps);
    if (!rgba) return GST_PAD_PROBE_OK;
  }
  if (route->switching.exchange(true)) return GST_PAD_PROBE_DROP;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, onBoxRouteIdle, new std::shared_ptr<BoxRoute>(route),
                    [](gpointer d) { delete static_cast<std::shared_ptr<BoxRoute>*>(d); });
  return GST_PAD_PROBE_DROP;
}

// videobox scales the picture's alpha by 255/256 even at its full "alpha"
// (255 becomes 254); this undoes it, so an opaque picture stays opaque and
// takes the rotation's opaque path.
void undoBoxAlpha(uint8_t* pixels, int width, int height, int stride) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 3; x < width * 4; x += 4) row[x] = static_cast<uint8_t>(row[x] + (row[x] != 0));
  }
}

struct RotationProbe {
  std::shared_ptr<LookProcessor> processor;
  std::shared_ptr<std::atomic<double>> angle;
  RgbaFrameProbe frames;
};

GstPadProbeReturn onRotationBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<RotationProbe*>(data);
  const double angle = probe->angle->load();
  if (angle == 0.0) return GST_PAD_PROBE_OK;
  probe->frames.edit(pad, info, [&](uint8_t* pixels, int width, int height, int stride) {
    undoBoxAlpha(pixels, width, height, stride);
    probe->processor->rotate(pixels, width, height, stride, angle);
  });
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool InputPipeline::buildRotation(GstElement*& tail, PipelineError& error) {
  rotateFlip = append(tail, "videoflip", "rotate-flip", error);
  if (!rotateFlip || !append(tail, "videoscale", "rotate-scale", error)) return false;
  passUnflippedFrames(rotateFlip);
  rotateCaps = append(tail, "capsfilter", "rotate-caps", error);
  if (!rotateCaps) return false;
  // Linked in only while a free angle is wanted.
  rotateBox = pipeline->add("videobox", "rotate-box", error);
  if (!rotateBox) return false;
  g_object_set(rotateBox, "border-alpha", 0.0, nullptr);
  rotateWindow = append(tail, "videocrop", "rotate-window", error);
  if (!rotateWindow) return false;
  GstElement* windowCaps = append(tail, "capsfilter", "rotate-window-caps", error);
  if (!windowCaps) return false;
  GstCaps* raw = gst_caps_new_empty_simple("video/x-raw");
  g_object_set(windowCaps, "caps", raw, nullptr);
  gst_caps_unref(raw);
  // The first cut is always applied.
  windowCut = {-1, -1, -1, -1};

  boxRoute->wanted = false;
  boxRoute->linked = false;
  boxRoute->switching = false;
  boxRoute->rotateCaps = rotateCaps;
  boxRoute->rotateBox = rotateBox;
  boxRoute->rotateWindow = rotateWindow;
  GstPad* capsSrc = gst_element_get_static_pad(rotateCaps, "src");
  gst_pad_add_probe(capsSrc, GST_PAD_PROBE_TYPE_BUFFER, onBoxRouteBuffer,
                    new std::shared_ptr<BoxRoute>(boxRoute),
                    [](gpointer d) { delete static_cast<std::shared_ptr<BoxRoute>*>(d); });
  gst_object_unref(capsSrc);
  GstPad* boxSrc = gst_element_get_static_pad(rotateBox, "src");
  gst_pad_add_probe(boxSrc, GST_PAD_PROBE_TYPE_BUFFER, onRotationBuffer,
                    new RotationProbe{lookProcessor, rotationAngle, {}},
                    [](gpointer d) { delete static_cast<RotationProbe*>(d); });
  gst_object_unref(boxSrc);
  return true;
}

void InputPipeline::setRotation(double degrees, double boxWidth, double boxHeight,
                                std::optional<PixelRect> window, int32_t width, int32_t height) {
  double angle = std::fmod(degrees, 360.0);
  if (angle < 0.0) angle += 360.0;
  if (angle < kAngleTolerance || angle > 360.0 - kAngleTolerance || !std::isfinite(angle)) angle = 0.0;
  if (!(boxWidth > 0.0 && boxHeight > 0.0)) {
    boxWidth = 0.0;
    boxHeight = 0.0;
  }
  if (std::abs(angle - rotationDegrees) < kUnchangedAngle &&
      std::abs(boxWidth - rotationBoxWidth) < kUnchangedBox &&
      std::abs(boxHeight - rotationBoxHeight) < kUnchangedBox && width == pictureWidth &&
      height == pictureHeight && window == rotationWindow) {
    return;
  }
  const bool wasFree = freeAngle(rotationDegrees);
  const bool wasTurned = rotationDegrees != 0.0;
  rotationDegrees = angle;
  rotationBoxWidth = boxWidth;
  rotationBoxHeight = boxHeight;
  rotationWindow = window;
  pictureWidth = width;
  pictureHeight = height;
  {
    auto hold = chainChanges->hold();
    if (!lookActive && freeAngle(angle) != wasFree) applyLookCaps();
    // A turned picture is not fitted (InputFit.cpp).
    if ((angle != 0.0) != wasTurned) applyCrop();
    applyRotation();
    checkGpuRoute();
  }
  chainChanged();
}

void InputPipeline::applyRotation() {
  if (!rotateFlip || !rotateCaps || !rotateBox || !rotateWindow) return;
  const double a = rotationDegrees;
  const int32_t cw = croppedWidth;
  const int32_t ch = croppedHeight;
  const char* method = "none";
  if (rightAngle(a)) {
    const double turns = std::round(a);
    method = turns == 90.0 ? "clockwise" : turns == 180.0 ? "rotate-180" : "counterclockwise";
  }
  chainChanges->setEnum(rotateFlip, "method", method);

  if (freeAngle(a) && cw >= 1 && ch >= 1) {
    const bool box = rotationBoxWidth > 0.0 && rotationBoxHeight > 0.0;
    const double cropped = static_cast<double>(cw) * ch;
    const double aspect = box ? rotationBoxWidth / rotationBoxHeight : static_cast<double>(cw) / ch;
    const double area = box ? std::min(rotationBoxWidth * rotationBoxHeight, cropped) : cropped;
    // The picture at the box's shape, then the box that holds it turned.
    const int32_t iw = std::max(2, 2 * nearest(std::sqrt(aspect * area) / 2));
    const int32_t ih = std::max(2, 2 * nearest(iw / aspect / 2));
    chainChanges->setCaps(rotateCaps,
                          gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA",
                                              "width", G_TYPE_INT, iw, "height", G_TYPE_INT, ih,
                                              "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    const double radians = a * std::numbers::pi / 180.0;
    const double s = std::abs(std::sin(radians));
    const double c = std::abs(std::cos(radians));
    const int32_t ow = std::max(iw, std::max(2, 2 * nearest((iw * c + ih * s + 1) / 2)));
    const int32_t oh = std::max(ih, std::max(2, 2 * nearest((iw * s + ih * c + 1) / 2)));
    // Negative margins add transparent borders.
    const int32_t padX = (ow - iw) / 2;
    const int32_t padY = (oh - ih) / 2;
    chainChanges->setMargins(rotateBox, -padX, -(ow - iw - padX), -padY, -(oh - ih - padY));
    chainChanges->setShared(rotationAngle, a);
    chainChanges->setShared(wantedOf(boxRoute), true);
    applyWindow(ow, oh);
    return;
  }

  chainChanges->setShared(rotationAngle, 0.0);
  chainChanges->setShared(wantedOf(boxRoute), false);
  chainChanges->setCaps(rotateCaps, gst_caps_new_any());
  chainChanges->setMargins(rotateBox, 0, 0, 0, 0);
  const bool quarter = rightAngle(a) && std::round(a) != 180.0;
  if (rightAngle(a) && cw >= 1 && ch >= 1) {
    applyWindow(quarter ? ch : cw, quarter ? cw : ch);
  } else {
    applyWindow(0, 0);
  }
}

void InputPipeline::applyWindow(int32_t width, int32_t height) {
  if (!rotateWindow) return;
  std::array<int32_t, 4> cut{0, 0, 0, 0};
  std::optional<PixelRect> visible;
  if (width >= 1 && height >= 1 && rotationWindow && pictureWidth >= 1 && pictureHeight >= 1 &&
      rotationWindow->width >= 1 && rotationWindow->height >= 1) {
    const int64_t x = rotationWindow->x;
    const int64_t y = rotationWindow->y;
    const int64_t right = x + rotationWindow->width;
    const int64_t bottom = y + rotationWindow->height;
    const int64_t x0 = std::max<int64_t>(x, 0);
    const int64_t y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(pictureWidth, right);
    const int64_t y1 = std::min<int64_t>(pictureHeight, bottom);
    const bool inside = x >= 0 && y >= 0 && right <= pictureWidth && bottom <= pictureHeight;
    if (!inside && x1 > x0 && y1 > y0) {
      // Window pixels per frame pixel.
      const double sx = static_cast<double>(rotationWindow->width) / width;
      const double sy = static_cast<double>(rotationWindow->height) / height;
      const int32_t left = std::max(0, 2 * static_cast<int32_t>(std::floor((x0 - x) / sx / 2)));
      const int32_t top = std::max(0, 2 * static_cast<int32_t>(std::floor((y0 - y) / sy / 2)));
      const int32_t rightEdge = std::min(width, 2 * static_cast<int32_t>(std::ceil((x1 - x) / sx / 2)));
      const int32_t bottomEdge =
          std::min(height, 2 * static_cast<int32_t>(std::ceil((y1 - y) / sy / 2)));
      if (rightEdge - left >= 2 && bottomEdge - top >= 2) {
        cut = {left, width - rightEdge, top, height - bottomEdge};
        visible = PixelRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                            static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
      }
    }
  }
  if (cut != windowCut) {
    chainChanges->setMargins(rotateWindow, cut[0], cut[1], cut[2], cut[3]);
    windowCut = cut;
  }
  turnedSizes_.clear();
  if (width >= 1 && height >= 1 && rotationDegrees != 0.0) {
    turnedSizes_.emplace_back(width - cut[0] - cut[1], height - cut[2] - cut[3]);
  }
  if (visible != visibleWindow) {
    visibleWindow = visible;
    postEvent(this, alive_, [](Events& e) {
      if (e.windowChanged) e.windowChanged();
    });
  }
}

}  // namespace tolvan
