// The fit: the picture the crop leaves, scaled down once, on a few threads,
// to the largest size the composition may draw it at (a picture it may be
// put in whole, or a larger box), keeping its shape.
// Without it each compositor pad scaled every frame from the full picture:
// a 4K file on Preview and Program cost two full-size scalings per frame.
// The composition tells the size (setFit); a turned picture and one drawn
// no smaller than it is pass through untouched. A 4K picture drawn at 720p:
//
//   gst-launch-1.0 videotestsrc ! video/x-raw,width=3840,height=2160 ! videocrop ! videoscale method=lanczos n-threads=4 ! video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1 ! fakesink
#include <algorithm>

#include "input/ChainCaps.h"
#include "input/ChainChanges.h"
#include "input/InputPipeline.h"

namespace tolvan {
using chain::nearest;

namespace {

constexpr int32_t kLeastSide = 16;
// Frames of earlier sizes are still on their way for a few frames only.
constexpr size_t kEarlierFits = 4;

}  // namespace

bool InputPipeline::buildFit(GstElement*& tail, PipelineError& error) {
  GstElement* scale = append(tail, "videoscale", "fit-scale", error);
  if (!scale) return false;
  // videoscale's own two-tap filter aliases any reduction past 2:1 (rings
  // in fine detail, crawling edges); Lanczos widens with the reduction and
  // keeps more of the detail than the compositors' own cubic filter.
  gst_util_set_object_arg(G_OBJECT(scale), "method", "lanczos");
  fitCaps = append(tail, "capsfilter", "fit-caps", error);
  if (!fitCaps) return false;
  chainChanges->setCaps(fitCaps, gst_caps_new_any());
  return true;
}

void InputPipeline::setFit(int32_t width, int32_t height) {
  if (width < 1 || height < 1) width = height = 0;
  if (!fitCaps || (width == fitWidth && height == fitHeight)) return;
  fitWidth = width;
  fitHeight = height;
  {
    auto hold = chainChanges->hold();
    applyCrop();
  }
  chainChanged();
}

void InputPipeline::applyFit(int32_t width, int32_t height) {
  if (!fitCaps) {
    // The card scales: the crop's frames leave at the size the crop set.
    cropSizes_.assign(1, {outputWidth, outputHeight});
    return;
  }
  int32_t fittedWidth = width;
  int32_t fittedHeight = height;
  if (fitWidth >= 1 && fitHeight >= 1 && rotationDegrees == 0.0 && width >= 1 && height >= 1) {
    // Both sides at least the box's: a box of another shape stretches it.
    const double k = std::max(static_cast<double>(fitWidth) / width,
                              static_cast<double>(fitHeight) / height);
    const int32_t w = std::max(kLeastSide, 2 * nearest(width * k / 2));
    const int32_t h = std::max(kLeastSide, 2 * nearest(height * k / 2));
    if (w < width && h < height) {
      fittedWidth = w;
      fittedHeight = h;
    }
  }

  const std::array<int32_t, 6> crop{frameWidth,    frameHeight,   cropPixels[0],
                                    cropPixels[1], cropPixels[2], cropPixels[3]};
  if (crop != fitCrop_) {
    fitCrop_ = crop;
    earlierFits_.clear();
  } else if (fitted_ != std::make_pair(fittedWidth, fittedHeight) && fitted_.first >= 1 &&
             std::find(earlierFits_.begin(), earlierFits_.end(), fitted_) == earlierFits_.end()) {
    if (earlierFits_.size() >= kEarlierFits) earlierFits_.erase(earlierFits_.begin());
    earlierFits_.push_back(fitted_);
  }
  fitted_ = {fittedWidth, fittedHeight};
  cropSizes_.assign(1, fitted_);
  cropSizes_.insert(cropSizes_.end(), earlierFits_.rbegin(), earlierFits_.rend());
  outputWidth = fittedWidth;
  outputHeight = fittedHeight;
  chainChanges->setCaps(fitCaps, fittedWidth == width && fittedHeight == height
                                     ? gst_caps_new_any()
                                     : chain::sizeCaps(fittedWidth, fittedHeight));
}

std::optional<std::pair<int32_t, int32_t>> InputPipeline::beforeFit() const {
  const std::pair<int32_t, int32_t> kept{fitCrop_[0] - fitCrop_[2] - fitCrop_[3],
                                         fitCrop_[1] - fitCrop_[4] - fitCrop_[5]};
  if (!fitCaps || fitted_.first < 1 || fitted_ == kept) return std::nullopt;
  return kept;
}

}  // namespace tolvan
