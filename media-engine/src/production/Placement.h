// Where an input's frames are drawn in a picture, and the JSON forms in which
// placements and conversion targets are reported.
#pragma once

#include <array>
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
  double contentWidth = 0.0;  // unrounded (before rotation)
  double contentHeight = 0.0;
};

// Places `look` in a picture of `format` for frames of sourceWidth x
// sourceHeight. With `cutToPicture` the box is cut to the picture and the
// source crop grows to match (a rotated box is never cut). `visible`, when
// given, receives whether any pixel of the box lies inside the picture.
Placement placeInput(const InputLook& look, const ProgramFormat& format, int32_t sourceWidth,
                     int32_t sourceHeight, bool cutToPicture, bool* visible);

// The last step of a placement: the box in picture pixels and the edges of
// the shown part of the source (0..1 of the full frame) become a Placement,
// cut to the picture when asked. A flip swaps which source edge a cut side
// moves.
Placement finishPlacement(double left, double top, double width, double height,
                          double sourceLeft, double sourceRight, double sourceTop,
                          double sourceBottom, const ProgramFormat& format, bool cutToPicture,
                          bool* visible, bool flipH, bool flipV);

// {"x", "y", "width", "height"} of x, y, width, height; null while not
// placed (x and width both -1).
Json rectJson(const std::array<int32_t, 4>& rect);

// {"width", "height", "fps", "framerate"} of the size and rate the input
// converts its frames to; null when it converts nothing.
Json convertJson(const InputSource& source);

}  // namespace tolvan
