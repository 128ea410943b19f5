/*
 * Turns the first structure of a caps into a small JSON report: without a size nothing is
 * reported, while a missing rate, interlace mode or pixel format only falls back to a default.
 */
#include "input/FormatReport.h"

#include <cmath>
#include <string>
#include <string_view>

namespace tolvan {

std::optional<Json> formatReport(const GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) == 0) return std::nullopt;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  int width = 0;
  int height = 0;
  if (!gst_structure_get_int(structure, "width", &width) ||
      !gst_structure_get_int(structure, "height", &height)) {
    return std::nullopt;
  }
  // 30000/1001 gives 29970.03 thousandths, rounded to 29970, so "fps" is 29.97.
  int numerator = 0;
  int denominator = 1;
  if (!gst_structure_get_fraction(structure, "framerate", &numerator, &denominator)) {
    // Set again, so that the report doesn't depend on what a failed read left in them.
    numerator = 0;
    denominator = 1;
  }
  // std::round takes halves away from zero.
  const double fps =
      denominator < 1 ? 0.0 : std::round(numerator * 1000.0 / denominator) / 1000.0;
  const char* interlaceMode = gst_structure_get_string(structure, "interlace-mode");
  const char* format = gst_structure_get_string(structure, "format");
  // Caps without an "interlace-mode" are reported as not interlaced.
  return Json{{"width", width},
              {"height", height},
              {"framerate", std::to_string(numerator) + "/" + std::to_string(denominator)},
              {"fps", fps},
              {"interlaced", interlaceMode && std::string_view(interlaceMode) != "progressive"},
              {"format", format ? Json(format) : Json(nullptr)}};
}

}  // namespace tolvan
