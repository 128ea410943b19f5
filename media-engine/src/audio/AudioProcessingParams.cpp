/*
 * Folds channel mix, then mono, then balance into one gain matrix, which also decides whether the
 * settings change the sound at all.
 */
#include "audio/AudioProcessingParams.h"

#include <algorithm>

namespace tolvan {

std::array<double, 4> AudioProcessingParams::channelMatrix() const {
  std::array<double, 4> m{1.0, 0.0, 0.0, 1.0};
  if (channelMix == "swap") {
    m = {0.0, 1.0, 1.0, 0.0};
  } else if (channelMix == "left") {
    m = {1.0, 0.0, 1.0, 0.0};
  } else if (channelMix == "right") {
    m = {0.0, 1.0, 0.0, 1.0};
  }
  if (format == "mono") {
    // Averaging columns keeps the mix chosen above: normal gives 0.5 and 0.5, left gives 1 and 0.
    const double fromLeft = (m[0] + m[2]) / 2.0;
    const double fromRight = (m[1] + m[3]) / 2.0;
    m = {fromLeft, fromRight, fromLeft, fromRight};
  }
  // std::clamp would pass a NaN through; a NaN balance means centre.
  const double b = balance >= -1.0 ? std::min(balance, 1.0) : (balance < -1.0 ? -1.0 : 0.0);
  // Balance only attenuates: at 0.5 the left row is halved and the right stays at 1.
  const double leftScale = std::min(1.0 - b, 1.0);
  const double rightScale = std::min(1.0 + b, 1.0);
  m[0] *= leftScale;
  m[1] *= leftScale;
  m[2] *= rightScale;
  m[3] *= rightScale;
  return m;
}

bool AudioProcessingParams::active() const {
  const std::array<double, 4> identity{1.0, 0.0, 0.0, 1.0};
  // Exact comparison works here because neutral settings only multiply by 1.0.
  return channelMatrix() != identity || eq.enabled || compressor.enabled || gate.enabled ||
         autoLevel.enabled;
}

}  // namespace tolvan
