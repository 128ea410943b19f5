// How large an input's pipeline delivers its picture: no larger than it
// takes to cover each picture it may be put in whole and the largest box
// that needs more (the pipeline scales it down to that, once, rather than
// each compositor at full size).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "production/Placement.h"

namespace tolvan {

// What a box cuts away beyond the crop its input's pipeline applies for all
// its boxes (`shared`), as fractions of the picture that pipeline delivers.
CropFractions extraCrop(const CropFractions& box, const CropFractions& shared);

// The least size of the delivered picture at which each placed box still
// gets a pixel for every pixel it shows: its rectangle, or more where it
// cuts more than the shared crop. 0 x 0 without boxes.
std::pair<int32_t, int32_t> fitFor(const std::vector<Placement>& shown,
                                   const CropFractions& shared);

}  // namespace tolvan
