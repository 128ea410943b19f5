/*
 * Draws striped AYUV frames, names the colour of a pixel read back, and wires a scene pipeline to
 * a recorder and a failure list. A test feeds frames to the source taps and looks at what comes
 * out on the scene's tap.
 */
#include "support/SceneRig.h"

#include <gst/video/video.h>

#include <algorithm>

namespace tolvan::test {

GstCaps* ayuvCaps(int width, int height) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "AYUV", "width", G_TYPE_INT,
                             width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                             30, 1, nullptr);
}

GstBuffer* stripesFrame(int width, int height, const std::vector<Ayuv>& colours) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(width) * height * 4, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  const size_t stripes = std::max<size_t>(colours.size(), 1);
  for (int x = 0; x < width; ++x) {
    // Integer scaling spreads the remainder: with 3 colours and width 320, x = 106 gives 318 / 320
    // = 0 and x = 107 gives 321 / 320 = 1.
    const Ayuv& colour = colours[std::min(stripes - 1, static_cast<size_t>(x) * stripes / width)];
    std::copy(colour.begin(), colour.end(), map.data + static_cast<size_t>(x) * 4);
  }
  // Every row equals the first, so that one is copied down; AYUV rows are 4 bytes a pixel without
  // padding.
  for (int y = 1; y < height; ++y) {
    std::copy(map.data, map.data + static_cast<size_t>(width) * 4,
              map.data + static_cast<size_t>(y) * width * 4);
  }
  gst_buffer_unmap(buffer, &map);
  return buffer;
}

std::string colourName(const std::array<uint8_t, 4>& pixel, const std::string& format) {
  double r = pixel[0], g = pixel[1], b = pixel[2];
  if (format == "AYUV") {
    // Studio-range BT.601 to RGB. kRed (Y 81, U 90, V 240) gives about 254, 0 and -1, which is
    // "red"; results may leave 0 to 255 and aren't clamped.
    const double y = 1.164 * (pixel[1] - 16), u = pixel[2] - 128.0, v = pixel[3] - 128.0;
    r = y + 1.596 * v;
    g = y - 0.392 * u - 0.813 * v;
    b = y + 2.017 * u;
  }
  // Values from 70 to 170 are neither high nor low, so blends of two colours come out as "other".
  auto high = [](double value) { return value > 170; };
  auto low = [](double value) { return value < 70; };
  if (low(r) && low(g) && low(b)) return "black";
  if (high(r) && high(g) && high(b)) return "white";
  if (high(r) && low(g) && low(b)) return "red";
  if (low(r) && high(g) && low(b)) return "green";
  if (low(r) && low(g) && high(b)) return "blue";
  return "other";
}

void feed(MediaTap& tap, GstBuffer* buffer, GstCaps* caps) {
  tap.push(buffer, caps, gst_util_get_timestamp());
}

SceneRig::SceneRig(const SceneSpec& spec, std::vector<std::shared_ptr<MediaTap>> sources,
                   const CompositionBackend& backend) {
  scene = std::make_unique<ScenePipeline>(
      "test", spec, backend, std::move(sources), sceneTap,
      [this](const std::string&) { return recorder.callbacks(); },
      [this](const std::string& message) { failures.push_back(message); });
}

// Destroys the pipeline while the recorder and failure list its callbacks use still exist.
SceneRig::~SceneRig() { scene.reset(); }

}  // namespace tolvan::test
