// How the recorder frames a source picture into its output size and sets its
// encoders' rate control. Shared by the recorder's source files and their
// tests; not for use outside output/. Runs on the main loop, keeps no state
// and never fails: a property that an element lacks is skipped.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace tolvan::recorder_detail {

// Source pixels to cut and output pixels of black bars on each side; all even.
struct FrameBoxes {
  int32_t cropLeft = 0;
  int32_t cropRight = 0;
  int32_t cropTop = 0;
  int32_t cropBottom = 0;
  int32_t padLeft = 0;
  int32_t padRight = 0;
  int32_t padTop = 0;
  int32_t padBottom = 0;

  bool operator==(const FrameBoxes&) const = default;
};

// Fits a srcW x srcH picture into outW x outH: "crop" fills the output and
// cuts the excess, anything else shows the whole picture with bars. `zoom`
// (1..3) enlarges further; `cropOffset` and `positionY` (-1..1) place the
// picture from left/top to right/bottom. At least 2 source pixels are kept
// and at least 2 output pixels show picture on each axis. All zeros when a
// size is below 2.
FrameBoxes frameBoxes(int32_t srcW, int32_t srcH, int32_t outW, int32_t outH,
                      const std::string& fit, double zoom, double cropOffset, double positionY);

// Bitrate, key frames every `keySeconds` (2 s unless told), speed and rate
// control by element name: a live stream gets constant bitrate and no
// reordering, a recording variable bitrate capped at 1.5 times the target.
void configureVideoEncoder(GstElement* encoder, const std::string& name, int32_t kbps, double fps,
                           bool isStream, double keySeconds = 2.0);

// The AAC bitrate, in the steps that the element named "mfaacenc" accepts.
void configureAudioEncoder(GstElement* encoder, const std::string& name, int32_t kbps);

// Whether the element has a property of that name.
bool hasProperty(GstElement* element, const char* property);

// Sets an unsigned, int, 64-bit, float or double property, clamped to its range
// and truncated toward zero for integers. Any other type, a missing or
// read-only property, and NaN are left alone.
void setNumber(GstElement* element, const char* property, double value);

}  // namespace tolvan::recorder_detail
