// What a scene is made of: its picture size and rate and its layers, each a
// box of Program, Preview or one input. Plain values: the request handler
// fills them, the scene keeps them and every build of its pipeline copies
// them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Json.h"
#include "production/InputLook.h"
#include "production/PictureStyle.h"

namespace tolvan {

struct SceneLayerSpec {
  std::string source = "input";  // "program", "preview" or "input"
  std::string inputId;           // with "input"
  // The box, as fractions of the scene's width and height.
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
  double opacity = 1.0;
  std::string fit = "contain";  // "contain" or "stretch"
  PictureStyle style;
  CropFractions crop;  // cut away from the source frame

  // "source", the box, "opacity" and "fit" always; the rest only where it
  // differs from the start values.
  Json toJson() const;
};

struct SceneSpec {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  std::vector<SceneLayerSpec> layers;  // bottom first
};

// For each input the scene draws, the size its picture is drawn at before
// its layer's crop (the largest of its layers), and never less than the
// scene's own: a new layout may draw it whole. In pixels.
std::map<std::string, std::pair<int32_t, int32_t>> sceneInputSizes(const SceneSpec& spec);

// The part of a source frame a crop leaves, in pixels.
struct CropRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// What `crop` leaves of a frame of `sourceWidth` x `sourceHeight`: sides
// rounded half away from zero, at least 2 px each way, kept inside the
// frame. None without a crop or before the size is known.
std::optional<CropRect> sceneCropRect(const CropFractions& crop, int32_t sourceWidth,
                                      int32_t sourceHeight);

}  // namespace tolvan
