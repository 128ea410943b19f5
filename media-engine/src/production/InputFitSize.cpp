/*
 * Finds the picture size a set of boxes needs by dividing each box's size by the share of the
 * delivered picture it still shows.
 */
#include "production/InputFitSize.h"

#include <algorithm>
#include <cmath>

namespace tolvan {
namespace {

constexpr double kLeast = 0.000001;

}  // namespace

CropFractions extraCrop(const CropFractions& box, const CropFractions& shared) {
  const double width = std::max(1.0 - shared.left - shared.right, kLeast);
  const double height = std::max(1.0 - shared.top - shared.bottom, kLeast);
  // With a shared left crop of 0.2, a box cutting 0.4 gets 0.2 / 0.8 = 0.25; one cutting less gets
  // 0.
  return {std::max(box.left - shared.left, 0.0) / width,
          std::max(box.right - shared.right, 0.0) / width,
          std::max(box.top - shared.top, 0.0) / height,
          std::max(box.bottom - shared.bottom, 0.0) / height};
}

std::pair<int32_t, int32_t> fitFor(const std::vector<Placement>& shown,
                                   const CropFractions& shared) {
  double width = 0.0;
  double height = 0.0;
  for (const Placement& placed : shown) {
    const CropFractions extra = extraCrop(placed.crop, shared);
    // A 480 wide box showing 0.75 needs 640; each axis keeps its own largest, perhaps from
    // different boxes.
    width = std::max(width, placed.width / std::max(1.0 - extra.left - extra.right, kLeast));
    height = std::max(height, placed.height / std::max(1.0 - extra.top - extra.bottom, kLeast));
  }
  // A hair above a whole pixel is rounding, not a pixel more.
  return {static_cast<int32_t>(std::ceil(width - 0.001)),
          static_cast<int32_t>(std::ceil(height - 0.001))};
}

}  // namespace tolvan
