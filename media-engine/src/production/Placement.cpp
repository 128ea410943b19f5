#include "production/Placement.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tolvan {

Placement placeInput(const InputLook& look, const ProgramFormat& format, int32_t, int32_t, bool,
                     bool* visible) {
  // The look box as it stands: fitting, cropping and cutting the source to it
  // are not done here yet, so an opening input gets no crop.
  Placement placement;
  placement.contentWidth = look.width * format.width;
  placement.contentHeight = look.height * format.height;
  placement.x = static_cast<int32_t>(std::round(look.x * format.width));
  placement.y = static_cast<int32_t>(std::round(look.y * format.height));
  placement.width = std::max(1, static_cast<int32_t>(std::round(placement.contentWidth)));
  placement.height = std::max(1, static_cast<int32_t>(std::round(placement.contentHeight)));
  if (visible) *visible = true;
  return placement;
}

Json convertJson(const InputSource& source) {
  if (!source.conversionTarget) return nullptr;
  const CameraModeRequest& target = *source.conversionTarget;
  const double rate = target.rateDenominator == 0
                          ? 0.0
                          : static_cast<double>(target.rateNumerator) / target.rateDenominator;
  return {{"width", target.width},
          {"height", target.height},
          {"fps", std::round(rate * 1000.0) / 1000.0},
          {"framerate",
           std::to_string(target.rateNumerator) + "/" + std::to_string(target.rateDenominator)}};
}

}  // namespace tolvan
