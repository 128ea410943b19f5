// Where an input's frames are drawn in a picture, and the JSON forms in which
// placements and conversion targets are reported.
#pragma once

#include <cstdint>

#include "core/Json.h"
#include "input/InputSource.h"
#include "production/InputLook.h"
#include "production/ProgramFormat.h"

namespace tolvan {

// A look placed in a picture for a source of known size.
struct Placement {
  int32_t x = 0;  // top-left corner in picture pixels
  int32_t y = 0;
  int32_t width = 1;  // never below 1
  int32_t height = 1;
  CropFractions crop;         // of the source frame, so that what remains fills the box
  double contentWidth = 0.0;  // unrounded
  double contentHeight = 0.0;
};

// `visible`, when given, receives whether any pixel of the box lies inside
// the picture.
Placement placeInput(const InputLook& look, const ProgramFormat& format, int32_t sourceWidth,
                     int32_t sourceHeight, bool cutToPicture, bool* visible);

// {"width", "height", "fps", "framerate"} of the size and rate the input
// converts its frames to; null when it converts nothing.
Json convertJson(const InputSource& source);

}  // namespace tolvan
