// The picture of one shared surface as the engine writes it: BGRA rows in
// the surface's mapping, `bytesPerRow` apart.
#pragma once

#include <gst/gst.h>

#include <cstdint>

namespace tolvan {

struct SurfacePixels {
  uint8_t* rows = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t bytesPerRow = 0;
  // The same rows as a buffer, for GStreamer's video frames (borrowed).
  GstBuffer* buffer = nullptr;
};

}  // namespace tolvan
