// A picture's brightness, for judging what the engine drew: its detail (the
// mean absolute Laplacian), its mean, how far two pictures differ, the box a
// picture fills on black, and references scaled in the test (area averages
// and Lanczos) with the PSNR between two pictures.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::test {

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

class GreyPicture {
 public:
  GreyPicture() = default;
  GreyPicture(int width, int height) : width_(width), height_(height), values_(size_t(width) * height) {}
  // The luma of a JPEG a frame surface sent (BT.601 weights of its decoded
  // RGB); empty when it doesn't decode.
  static GreyPicture fromJpeg(const std::string& jpeg);
  // An 8-bit plane (a Y plane, or one byte of each packed pixel with `step`).
  static GreyPicture fromPlane(const uint8_t* data, int width, int height, int stride, int step = 1);
  // The luma of a raw frame: the Y plane of a planar YUV format, or the Y of
  // AYUV; empty for another format.
  static GreyPicture lumaOf(GstBuffer* buffer, GstCaps* caps);
  // The luma of the first picture a graph ending in "appsink name=sink"
  // makes (10 s at most); empty when it makes none.
  static GreyPicture firstOf(const std::string& graph);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ < 1; }
  Area whole() const { return {0, 0, width_, height_}; }
  float at(int x, int y) const { return values_[size_t(y) * width_ + x]; }
  float& at(int x, int y) { return values_[size_t(y) * width_ + x]; }
  // The part inside `area` (clipped to the picture).
  GreyPicture cut(Area area) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<float> values_;
};

// The area clipped to the picture, less `margin` on each side.
Area inside(const GreyPicture& picture, Area area, int margin = 0);
double meanOf(const GreyPicture& picture, Area area);
// The mean absolute Laplacian inside `area`: what a picture blown up from
// fewer pixels loses.
double detailOf(const GreyPicture& picture, Area area);
// The mean absolute difference of two pictures of one size inside `area`.
double differenceOf(const GreyPicture& a, const GreyPicture& b, Area area);
// The smallest area holding every row and column with at least `count`
// pixels brighter than `above`; none when nothing is.
std::optional<Area> brightArea(const GreyPicture& picture, float above, int count = 4);
// `picture` scaled to width x height by averaging the source pixels each
// covers (for shrinking).
GreyPicture averaged(const GreyPicture& picture, int width, int height);
// `picture` scaled to width x height as the compositors scale a box (their
// converter's cubic filter, widened by the reduction), by videoscale.
GreyPicture scaledAsComposed(const GreyPicture& picture, int width, int height);
// `picture` scaled to width x height through a Lanczos filter of three lobes,
// widened by the reduction: the reference a scaled picture is judged by.
GreyPicture lanczos(const GreyPicture& picture, int width, int height);
// The peak signal-to-noise ratio of `b` against `a`, of one size, in dB.
double psnr(const GreyPicture& a, const GreyPicture& b);

}  // namespace tolvan::test
