// Peak and RMS of a stereo sound in dB, as the "level" element measures them.
#pragma once

#include <gst/gst.h>

#include "core/Json.h"

namespace tolvan {

struct AudioLevels {
  // {"peak": [left, right], "rms": [left, right]}, to one decimal, halves
  // away from zero.
  Json toJson() const;

  double peakLeft = -120.0;  // -120 is the floor: silence
  double peakRight = -120.0;
  double rmsLeft = -120.0;
  double rmsRight = -120.0;
};

// True and `levels` filled when `message` is a "level" element message;
// otherwise false and `levels` untouched. A mono measurement counts for both
// channels; missing, non-finite or sub-floor values read as -120.
bool parseLevelMessage(GstMessage* message, AudioLevels& levels);

}  // namespace tolvan
