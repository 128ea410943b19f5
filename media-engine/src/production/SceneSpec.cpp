/*
 * Turns layers into JSON and works out their crops in whole pixels. Both axes of a crop share one
 * rounding helper, while the input sizes run the crop backwards, from the drawn box to the
 * uncropped picture. The functions keep no state between calls.
 */
#include "production/SceneSpec.h"

#include <algorithm>
#include <cmath>

namespace tolvan {

Json SceneLayerSpec::toJson() const {
  Json out = {{"source", source}, {"x", x},           {"y", y},    {"width", width},
              {"height", height}, {"opacity", opacity}, {"fit", fit}};
  if (source == "input") out["inputId"] = inputId;
  addStyleJson(style, out);
  if (crop.left + crop.right + crop.top + crop.bottom > 0.0) out["crop"] = cropJson(crop);
  return out;
}

namespace {

// One axis of a crop: what is left of `size` once `lead` and `trail` are cut.
void cropAxis(double lead, double trail, int32_t size, int32_t& offset, int32_t& length) {
  // With 0.25 cut from both sides of 1920, length is 960 and offset 480. A lead of 1.0 leaves the
  // least length, 2, and the clamp pulls the offset back to 1918; a size of 1 gives length 1 at
  // offset 0.
  length = std::min(std::max<int32_t>(2, static_cast<int32_t>(std::lround((1.0 - lead - trail) * size))),
                    size);
  offset = std::clamp(static_cast<int32_t>(std::lround(lead * size)), 0, size - length);
}

}  // namespace

std::map<std::string, std::pair<int32_t, int32_t>> sceneInputSizes(const SceneSpec& spec) {
  constexpr double kLeast = 0.01;
  std::map<std::string, std::pair<int32_t, int32_t>> sizes;
  for (const SceneLayerSpec& layer : spec.layers) {
    if (layer.source != "input") continue;
    const CropFractions& crop = layer.crop;
    // A box 1280 wide showing half its source needs 1280 / 0.5 = 2560. kLeast keeps a crop of
    // everything from dividing by zero.
    const auto width = static_cast<int32_t>(std::ceil(
        layer.width * spec.width / std::max(1.0 - crop.left - crop.right, kLeast)));
    const auto height = static_cast<int32_t>(std::ceil(
        layer.height * spec.height / std::max(1.0 - crop.top - crop.bottom, kLeast)));
    auto& size = sizes.try_emplace(layer.inputId, spec.width, spec.height).first->second;
    size = {std::max(size.first, width), std::max(size.second, height)};
  }
  return sizes;
}

std::optional<CropRect> sceneCropRect(const CropFractions& crop, int32_t sourceWidth,
                                      int32_t sourceHeight) {
  if (crop.left + crop.right + crop.top + crop.bottom <= 0.0) return std::nullopt;
  if (sourceWidth < 1 || sourceHeight < 1) return std::nullopt;
  CropRect rect;
  cropAxis(crop.left, crop.right, sourceWidth, rect.x, rect.width);
  cropAxis(crop.top, crop.bottom, sourceHeight, rect.y, rect.height);
  return rect;
}

}  // namespace tolvan
