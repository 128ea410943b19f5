// One picture format a capture device can deliver, or that a test signal
// generates: pixel format, size and frame rate. A plain value. The functions
// below turn a device's caps into modes and pick the mode an input captures
// with; all are pure.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

  // Frames per second; 0 when the denominator is 0.
  double rate() const;
  // {"format", "compressed", "width", "height", "fps" (three decimals),
  // "framerate" ("n/d")}
  Json toJson() const;
};

// The rates tried inside a device's frame-rate range, in this order.
inline constexpr std::array<std::pair<int32_t, int32_t>, 10> kCommonRates = {{
    {120, 1}, {60, 1}, {60000, 1001}, {50, 1}, {30, 1},
    {30000, 1001}, {25, 1}, {24, 1}, {24000, 1001}, {15, 1},
}};

// Lower is better: 0 NV12, 1 other YUV, 2 RGB, grey and unknown formats,
// 3 compressed.
int formatRank(const CameraMode& mode);

// Every raw or JPEG format, size and rate the caps allow, in caps order,
// without duplicates. A range of sizes gives its largest size; a range of
// rates its maximum and the common rates inside it. Null caps give none.
std::vector<CameraMode> cameraModesFromCaps(const GstCaps* caps);

// The mode that delivers the request as it is: same size, a rate within
// 0.005 fps, and the request's format or, without one, the best-ranked.
std::optional<CameraMode> findCameraMode(const std::vector<CameraMode>& modes,
                                         const CameraModeRequest& request);

// The mode to capture so that converting it gives the request: the right
// shape first, then a size covering the request with the least to spare,
// then a rate fast enough with the least to spare, then the format rank.
std::optional<CameraMode> sourceModeFor(const std::vector<CameraMode>& modes,
                                        const CameraModeRequest& request);

// A device's default mode: the largest picture at 23.9 fps or more (when the
// device has any), the fastest of those, then the best format.
std::optional<CameraMode> bestCameraMode(const std::vector<CameraMode>& modes);

}  // namespace tolvan
