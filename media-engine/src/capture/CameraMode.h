// One picture format a capture device can deliver, or that a test signal
// generates: pixel format, size and frame rate. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace tolvan {

struct CameraMode {
  // A raw video format name as caps give it ("NV12", "YUY2", ...), or "MJPG"
  // for JPEG-compressed capture.
  std::string format;
  bool compressed = false;  // true only for "MJPG"
  int32_t width = 0;
  int32_t height = 0;
  int32_t rateNumerator = 0;
  int32_t rateDenominator = 1;
};

}  // namespace tolvan
