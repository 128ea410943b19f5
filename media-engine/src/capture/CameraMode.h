// One picture format a capture device can deliver, or that a test signal
// generates: pixel format, size and frame rate. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/CameraModeRequest.h"
#include "core/Json.h"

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

  // {"format", "compressed", "width", "height", "fps" (three decimals),
  // "framerate" ("n/d")}.
  Json toJson() const;
};

// The mode that meets the request exactly; without a format in the request
// the best-ranked format of that size and rate.
std::optional<CameraMode> findCameraMode(const std::vector<CameraMode>& modes,
                                         const CameraModeRequest& request);
// The mode to capture in order to make the request by conversion: the right
// shape and size first, then the rate, then the format.
std::optional<CameraMode> sourceModeFor(const std::vector<CameraMode>& modes,
                                        const CameraModeRequest& request);
// A device's default mode: the largest at a usable rate, then the fastest,
// then the best-ranked format.
std::optional<CameraMode> bestCameraMode(const std::vector<CameraMode>& modes);

}  // namespace tolvan
