// A capture mode asked for by a request: what a capture device or a test
// signal should deliver. Handlers hold it as an optional; none lets the
// device pick its own mode.
#pragma once

#include <cstdint>
#include <string>

namespace tolvan {

struct CameraModeRequest {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rateNumerator = 0;
  int32_t rateDenominator = 1;
  // Pixel format name such as "NV12"; empty accepts any format.
  std::string format;
  // With no exactly matching device mode, capture the closest one and
  // convert to the requested size and rate instead of refusing.
  bool convert = false;

  // Frames per second; 0 when the denominator is 0.
  double rate() const;
  // "1920x1080 at 59.94 fps", with " (NV12)" when a format is asked.
  std::string describe() const;
};

}  // namespace tolvan
