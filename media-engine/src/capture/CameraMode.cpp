#include "capture/CameraMode.h"

#include <gst/video/video.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace tolvan {

namespace {

double rateOf(int32_t numerator, int32_t denominator) {
  return denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator;
}

// Lower is better: NV12, other YUV formats, RGB and the rest, compressed.
int formatRank(const CameraMode& mode) {
  if (mode.compressed) return 3;
  if (mode.format == "NV12") return 0;
  const GstVideoFormat format = gst_video_format_from_string(mode.format.c_str());
  if (format == GST_VIDEO_FORMAT_UNKNOWN) return 2;
  const GstVideoFormatInfo* info = gst_video_format_get_info(format);
  return info && GST_VIDEO_FORMAT_INFO_IS_YUV(info) ? 1 : 2;
}

}  // namespace

Json CameraMode::toJson() const {
  return {{"format", format},
          {"compressed", compressed},
          {"width", width},
          {"height", height},
          {"fps", std::round(rateOf(rateNumerator, rateDenominator) * 1000.0) / 1000.0},
          {"framerate", std::to_string(rateNumerator) + "/" + std::to_string(rateDenominator)}};
}

std::string CameraModeRequest::describe() const {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.2f", rateOf(rateNumerator, rateDenominator));
  return std::to_string(width) + "x" + std::to_string(height) + " at " + rate + " fps" +
         (format.empty() ? std::string() : " (" + format + ")");
}

std::optional<CameraMode> findCameraMode(const std::vector<CameraMode>& modes,
                                         const CameraModeRequest& request) {
  auto candidate = [&request](const CameraMode& mode) {
    if (mode.width != request.width || mode.height != request.height) return false;
    if (mode.rateDenominator <= 0 || request.rateDenominator <= 0) return false;
    const int64_t left = int64_t{mode.rateNumerator} * request.rateDenominator;
    const int64_t right = int64_t{request.rateNumerator} * mode.rateDenominator;
    return left == right ||
           std::abs(rateOf(mode.rateNumerator, mode.rateDenominator) -
                    rateOf(request.rateNumerator, request.rateDenominator)) < 0.005;
  };
  const CameraMode* best = nullptr;
  for (const CameraMode& mode : modes) {
    if (!candidate(mode)) continue;
    if (!request.format.empty()) {
      if (mode.format == request.format) return mode;
      continue;
    }
    if (!best || formatRank(mode) < formatRank(*best)) best = &mode;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<CameraMode> sourceModeFor(const std::vector<CameraMode>& modes,
                                        const CameraModeRequest& request) {
  if (modes.empty() || request.width <= 0 || request.height <= 0 || request.rateDenominator <= 0) {
    return std::nullopt;
  }
  const double wantedAspect = static_cast<double>(request.width) / request.height;
  const int64_t wantedArea = int64_t{request.width} * request.height;
  const double wantedRate = rateOf(request.rateNumerator, request.rateDenominator);
  auto key = [&](const CameraMode& mode) {
    const double aspect = mode.height == 0 ? 0.0 : static_cast<double>(mode.width) / mode.height;
    const bool aspectMismatch = !(std::abs(aspect - wantedAspect) < 0.01);
    const bool covering = mode.width >= request.width && mode.height >= request.height;
    const int64_t area = int64_t{mode.width} * mode.height;
    const double rate = rateOf(mode.rateNumerator, mode.rateDenominator);
    const bool fastEnough = rate >= wantedRate - 0.01;
    return std::make_tuple(aspectMismatch, !covering, covering ? area - wantedArea : -area,
                           !fastEnough, fastEnough ? rate - wantedRate : -rate, formatRank(mode));
  };
  const CameraMode* best = &modes.front();
  auto bestKey = key(*best);
  for (const CameraMode& mode : modes) {
    auto k = key(mode);
    if (k < bestKey) {
      best = &mode;
      bestKey = k;
    }
  }
  return *best;
}

std::optional<CameraMode> bestCameraMode(const std::vector<CameraMode>& modes) {
  if (modes.empty()) return std::nullopt;
  auto usable = [](const CameraMode& mode) {
    return mode.rateDenominator != 0 && rateOf(mode.rateNumerator, mode.rateDenominator) >= 23.9;
  };
  bool anyUsable = false;
  for (const CameraMode& mode : modes) anyUsable = anyUsable || usable(mode);
  const CameraMode* kept = nullptr;
  for (const CameraMode& mode : modes) {
    if (anyUsable && !usable(mode)) continue;
    if (!kept) {
      kept = &mode;
      continue;
    }
    const int64_t area = int64_t{mode.width} * mode.height;
    const int64_t keptArea = int64_t{kept->width} * kept->height;
    if (area != keptArea) {
      if (area > keptArea) kept = &mode;
      continue;
    }
    const double rate = rateOf(mode.rateNumerator, mode.rateDenominator);
    const double keptRate = rateOf(kept->rateNumerator, kept->rateDenominator);
    if (std::abs(rate - keptRate) > 0.01) {
      if (rate > keptRate) kept = &mode;
      continue;
    }
    if (formatRank(mode) < formatRank(*kept)) kept = &mode;
  }
  return *kept;
}

}  // namespace tolvan
