// An input's own look in Program: its box as fractions of the picture, how
// the frame fits the box, its opacity, crop, rotation and style.
#pragma once

#include <optional>
#include <string>

#include "core/Json.h"
#include "production/PictureStyle.h"

namespace tolvan {

struct CropFractions {
  double left = 0.0;
  double right = 0.0;
  double top = 0.0;
  double bottom = 0.0;
};

// {"left", "right", "top", "bottom"}, unrounded.
Json cropJson(const CropFractions& crop);

// Adds the style's keys to `out` where they differ from the defaults:
// "blend", "border" {"width", "color"}, "flipH", "flipV".
void addStyleJson(const PictureStyle& style, Json& out);

struct LookFocus {
  double x = 0.5;
  double y = 0.5;
  double zoom = 1.0;
};

struct InputLook {
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
  std::string fit = "contain";  // "contain", "cover" or "stretch"
  double opacity = 1.0;
  CropFractions crop;
  double rotation = 0.0;  // degrees
  PictureStyle style;
  // Only looks built for a layer carry one.
  std::optional<LookFocus> focus;

  // The box, fit, opacity, crop and rotation; the style's keys only where
  // they differ from the defaults; never the focus.
  Json toJson() const;
};

}  // namespace tolvan
