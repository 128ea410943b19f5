/*
 * Expands GStreamer caps into a flat list of concrete camera modes and chooses among them.
 * cameraModesFromCaps does the expanding; findCameraMode looks for the size and rate asked for,
 * sourceModeFor for the nearest mode to produce a requested picture from, and bestCameraMode for a
 * default without a request. Where formats have to be weighed the choosers use formatRank, lower
 * being better, and on a full tie the mode listed first stays, so list order matters.
 */
#include "capture/CameraMode.h"

#include <gst/video/video.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <tuple>

namespace tolvan {
namespace {

double rateOf(int32_t numerator, int32_t denominator) {
  return denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator;
}

// An integer field's values; a range counts as its maximum, the largest
// picture a device offers.
void intValues(const GValue* value, std::vector<int32_t>& out) {
  if (!value) return;
  if (G_VALUE_HOLDS_INT(value)) {
    out.push_back(g_value_get_int(value));
  } else if (GST_VALUE_HOLDS_INT_RANGE(value)) {
    out.push_back(gst_value_get_int_range_max(value));
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    // List entries may be numbers or ranges, hence the recursion: {640, [16, 1920]} gives 640 and
    // 1920. A value of another type adds nothing.
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      intValues(gst_value_list_get_value(value, i), out);
    }
  }
}

using Fraction = std::pair<int32_t, int32_t>;

// A range gives its maximum, then the common rates that lie within it.
void fractionValues(const GValue* value, std::vector<Fraction>& out) {
  if (!value) return;
  if (GST_VALUE_HOLDS_FRACTION(value)) {
    out.emplace_back(gst_value_get_fraction_numerator(value),
                     gst_value_get_fraction_denominator(value));
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(value)) {
    const GValue* min = gst_value_get_fraction_range_min(value);
    const GValue* max = gst_value_get_fraction_range_max(value);
    const int32_t maxNum = gst_value_get_fraction_numerator(max);
    const int32_t maxDen = gst_value_get_fraction_denominator(max);
    // When the maximum is itself a common rate it goes in twice; cameraModesFromCaps drops the
    // repeat.
    out.emplace_back(maxNum, maxDen);
    auto asDouble = [](int32_t numerator, int32_t denominator) {
      return static_cast<double>(numerator) / (denominator < 1 ? 1 : denominator);
    };
    // The bounds are widened by a millionth so that rounding can't exclude a common rate equal to
    // one of them.
    const double low = asDouble(gst_value_get_fraction_numerator(min),
                                gst_value_get_fraction_denominator(min)) - 0.000001;
    const double high = asDouble(maxNum, maxDen) + 0.000001;
    for (const auto& [numerator, denominator] : kCommonRates) {
      const double rate = static_cast<double>(numerator) / denominator;
      if (rate >= low && rate <= high) out.emplace_back(numerator, denominator);
    }
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      fractionValues(gst_value_list_get_value(value, i), out);
    }
  }
}

// Compares fractions by their parts, so 60/2 and 30/1 differ unless both were reduced first, as
// cameraModesFromCaps does.
bool sameMode(const CameraMode& a, const CameraMode& b) {
  return a.format == b.format && a.width == b.width && a.height == b.height &&
         a.rateNumerator == b.rateNumerator && a.rateDenominator == b.rateDenominator;
}

// Widened before multiplying, because a range's maximum can reach 2147483647 and the product would
// overflow 32 bits.
int64_t area(int32_t width, int32_t height) { return static_cast<int64_t>(width) * height; }

bool sameRate(const CameraMode& mode, const CameraModeRequest& request) {
  if (mode.rateDenominator <= 0 || request.rateDenominator <= 0) return false;
  // Cross-multiplying compares the fractions exactly. The tolerance then lets 2997/100 match
  // 30000/1001, which differ by 0.00003, while 30/1 against 30000/1001 differs by 0.03 and doesn't
  // match.
  const int64_t left = static_cast<int64_t>(mode.rateNumerator) * request.rateDenominator;
  const int64_t right = static_cast<int64_t>(request.rateNumerator) * mode.rateDenominator;
  return left == right || std::fabs(mode.rate() - request.rate()) < 0.005;
}

}  // namespace

double CameraMode::rate() const { return rateOf(rateNumerator, rateDenominator); }

double CameraModeRequest::rate() const { return rateOf(rateNumerator, rateDenominator); }

Json CameraMode::toJson() const {
  return Json{{"format", format},
              {"compressed", compressed},
              {"width", width},
              {"height", height},
              {"fps", std::round(rate() * 1000.0) / 1000.0},
              {"framerate", std::to_string(rateNumerator) + "/" + std::to_string(rateDenominator)}};
}

std::string CameraModeRequest::describe() const {
  char fps[64];
  std::snprintf(fps, sizeof fps, "%.2f", rate());
  std::string text =
      std::to_string(width) + "x" + std::to_string(height) + " at " + fps + " fps";
  if (!format.empty()) text += " (" + format + ")";
  return text;
}

// NV12 ranks 0, other YUV formats 1, raw formats that aren't YUV or aren't known 2, and compressed
// ones 3. Compression is tested first because "MJPG" names no raw format and would otherwise rank
// 2.
int formatRank(const CameraMode& mode) {
  if (mode.compressed) return 3;
  if (mode.format == "NV12") return 0;
  const GstVideoFormat format = gst_video_format_from_string(mode.format.c_str());
  if (format == GST_VIDEO_FORMAT_UNKNOWN) return 2;
  const GstVideoFormatInfo* info = gst_video_format_get_info(format);
  return info && GST_VIDEO_FORMAT_INFO_IS_YUV(info) ? 1 : 2;
}

std::vector<CameraMode> cameraModesFromCaps(const GstCaps* caps) {
  std::vector<CameraMode> modes;
  if (!caps) return modes;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* structure = gst_caps_get_structure(caps, i);
    CameraMode base;
    if (gst_structure_has_name(structure, "image/jpeg")) {
      base.format = "MJPG";
      base.compressed = true;
    } else if (gst_structure_has_name(structure, "video/x-raw")) {
      const GValue* format = gst_structure_get_value(structure, "format");
      // Only a single format string counts; a structure whose format is missing or a list adds no
      // modes.
      if (!format || !G_VALUE_HOLDS_STRING(format) || !g_value_get_string(format)) continue;
      base.format = g_value_get_string(format);
    } else {
      continue;
    }
    std::vector<int32_t> widths;
    std::vector<int32_t> heights;
    std::vector<Fraction> rates;
    intValues(gst_structure_get_value(structure, "width"), widths);
    intValues(gst_structure_get_value(structure, "height"), heights);
    fractionValues(gst_structure_get_value(structure, "framerate"), rates);
    // Every width is paired with every height and rate, as the structure allows: two widths, two
    // heights and three rates give up to twelve modes. A missing field leaves its list empty, and
    // so gives none.
    for (const int32_t width : widths) {
      for (const int32_t height : heights) {
        for (auto [numerator, denominator] : rates) {
          if (numerator > 0 && denominator > 0) {
            // Reducing 60/2 to 30/1 lets sameMode see repeats. The loop variables are copies, so
            // `rates` is unchanged for the next size.
            const int32_t divisor = std::gcd(numerator, denominator);
            numerator /= divisor;
            denominator /= divisor;
          }
          // This also drops 0/1, which caps use for a variable rate.
          if (width < 1 || height < 1 || numerator <= 0 || denominator <= 0) continue;
          CameraMode mode = base;
          mode.width = width;
          mode.height = height;
          mode.rateNumerator = numerator;
          mode.rateDenominator = denominator;
          bool known = false;
          for (const CameraMode& listed : modes) known = known || sameMode(listed, mode);
          if (!known) modes.push_back(std::move(mode));
        }
      }
    }
  }
  return modes;
}

std::optional<CameraMode> findCameraMode(const std::vector<CameraMode>& modes,
                                         const CameraModeRequest& request) {
  const CameraMode* best = nullptr;
  for (const CameraMode& mode : modes) {
    if (mode.width != request.width || mode.height != request.height ||
        !sameRate(mode, request)) {
      continue;
    }
    if (!request.format.empty()) {
      // A named format is never replaced by another: without an exact match `best` stays null and
      // the result is empty.
      if (mode.format == request.format) return mode;
    } else if (!best || formatRank(mode) < formatRank(*best)) {
      best = &mode;
    }
  }
  if (best) return *best;
  return std::nullopt;
}

std::optional<CameraMode> sourceModeFor(const std::vector<CameraMode>& modes,
                                        const CameraModeRequest& request) {
  if (modes.empty() || request.width <= 0 || request.height <= 0 ||
      request.rateDenominator <= 0) {
    return std::nullopt;
  }
  const double wantedAspect = static_cast<double>(request.width) / request.height;
  const double wantedRate = request.rate();
  auto keyOf = [&](const CameraMode& mode) {
    const double aspect = mode.height == 0 ? 0.0 : static_cast<double>(mode.width) / mode.height;
    const bool misshapen = !(std::fabs(aspect - wantedAspect) < 0.01);
    const bool covers = mode.width >= request.width && mode.height >= request.height;
    // A covering mode costs its surplus area, any other its negated area, so the larger one wins.
    // For 1280x720, 1920x1080 costs 1152000 and 640x360 costs -230400; the two kinds never compete
    // on this number because coverage stands before it in the key.
    const int64_t areaCost = covers ? area(mode.width, mode.height) - area(request.width, request.height)
                                    : -area(mode.width, mode.height);
    const bool tooSlow = !(mode.rate() >= wantedRate - 0.01);
    // Among modes that are fast enough the least surplus wins, among slow ones the fastest: for 30
    // fps, 60 costs 30, while 25 counts as too slow and costs -25.
    const double rateCost = tooSlow ? -mode.rate() : mode.rate() - wantedRate;
    // Tuples compare from left to right and false sorts before true, so shape outweighs coverage,
    // then size, then rate, then format. For 1920x1080 at 30 fps, a mode of that size at 5 fps
    // therefore beats 3840x2160 at 30 fps.
    return std::make_tuple(misshapen, !covers, areaCost, tooSlow, rateCost, formatRank(mode));
  };
  // Starting from the first mode means a valid request on a filled list gets an answer, however
  // poor the match.
  const CameraMode* best = &modes.front();
  auto bestKey = keyOf(*best);
  for (const CameraMode& mode : modes) {
    const auto key = keyOf(mode);
    if (key < bestKey) {
      best = &mode;
      bestKey = key;
    }
  }
  return *best;
}

std::optional<CameraMode> bestCameraMode(const std::vector<CameraMode>& modes) {
  auto fastEnough = [](const CameraMode& mode) {
    // The threshold sits below 24 so that 24000/1001, about 23.976, still counts.
    return mode.rateDenominator != 0 && mode.rate() >= 23.9;
  };
  bool anyFastEnough = false;
  // Slow modes are passed over only if a fast one exists: 1280x720 at 30 fps beats 3840x2160 at
  // 15, yet a list of slow modes still gives its largest.
  for (const CameraMode& mode : modes) anyFastEnough = anyFastEnough || fastEnough(mode);
  const CameraMode* kept = nullptr;
  for (const CameraMode& mode : modes) {
    if (anyFastEnough && !fastEnough(mode)) continue;
    if (!kept) {
      kept = &mode;
      continue;
    }
    const int64_t modeArea = area(mode.width, mode.height);
    const int64_t keptArea = area(kept->width, kept->height);
    if (modeArea != keptArea) {
      if (modeArea > keptArea) kept = &mode;
    } else if (std::fabs(mode.rate() - kept->rate()) > 0.01) {
      if (mode.rate() > kept->rate()) kept = &mode;
    } else if (formatRank(mode) < formatRank(*kept)) {
      kept = &mode;
    }
  }
  if (kept) return *kept;
  return std::nullopt;
}

}  // namespace tolvan
