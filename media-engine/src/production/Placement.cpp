/*
 * Turns a look's fractional box into picture pixels and works out which part of the source fills
 * it. placeInput scales the look by the picture's size, then "cover" narrows the source edges,
 * "contain" shrinks the box to the frame's aspect, and another fit stretches the cropped source
 * over the whole box. An upright result goes on to finishPlacement, which tests visibility and may
 * cut the box; a rotated one is finished in placeInput itself. Source edges stay positions in the
 * full frame until the end, when right and bottom become crop amounts again.
 */
#include "production/Placement.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace tolvan {

namespace {

// Rounded half away from zero.
int32_t rounded(double value) { return static_cast<int32_t>(std::round(value)); }

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// How far along a content box of `size` starting at `start` to put it in a
// box from `boxStart` of `boxSize`, by where the box's centre lies in the
// picture (`centre`, a fraction): left, right or centred.
double aligned(double boxStart, double boxSize, double size, double centre) {
  // Serves both axes, so "left" also means top. A 720 wide content in a 960 wide box has 240 to
  // spare: it starts at +0 for centre 0.25, +240 for 0.75 and +120 for 0.5.
  if (centre < 0.45) return boxStart;
  if (centre > 0.55) return boxStart + (boxSize - size);
  return boxStart + (boxSize - size) / 2.0;
}

}  // namespace

Placement placeInput(const InputLook& look, const ProgramFormat& format, int32_t sourceWidth,
                     int32_t sourceHeight, bool cutToPicture, bool* visible) {
  const double W = format.width;
  const double H = format.height;
  const double w0 = sourceWidth;
  const double h0 = sourceHeight;
  const double L = look.x * W;
  const double T = look.y * H;
  const double BW = look.width * W;
  const double BH = look.height * H;
  const CropFractions& crop = look.crop;
  double sourceLeft = crop.left;
  double sourceRight = 1.0 - crop.right;
  double sourceTop = crop.top;
  double sourceBottom = 1.0 - crop.bottom;
  const double VW = 1.0 - crop.left - crop.right;
  const double VH = 1.0 - crop.top - crop.bottom;
  double left = L, top = T, width = BW, height = BH;
  const bool flipH = look.style.flipH;
  const bool flipV = look.style.flipV;

  if (look.fit == "cover") {
    // The cropped region in source pixels, kept at 1 or more because the scale divides by it.
    const double SW = std::max(VW * w0, 1.0);
    const double SH = std::max(VH * h0, 1.0);
    // The larger ratio covers both axes. A 1920x1080 source in a 540x540 box has ratios 0.28 and
    // 0.5; at 0.5 it is 960x540, and the surplus width is cropped.
    double K = std::max(BW / SW, BH / SH);
    if (look.focus) {
      // A zoom below 1 would leave part of the box uncovered.
      K *= std::clamp(look.focus->zoom, 1.0, 4.0);
      const double scaledW = SW * K;
      const double scaledH = SH * K;
      // The focus point lands on the box's centre as far as the box stays
      // covered.
      const double sLeft = std::clamp(L + BW / 2.0 - clamp01(look.focus->x) * scaledW,
                                      L + BW - scaledW, L);
      const double sTop = std::clamp(T + BH / 2.0 - clamp01(look.focus->y) * scaledH,
                                     T + BH - scaledH, T);
      // a to d are the box's edges as fractions of the scaled region. With L 0, BW 540, scaledW
      // 960 and focus x 0.75, sLeft would be 270 - 720 = -450 and is clamped to -420, so a is
      // 0.4375 and b is 1.
      const double a = (L - sLeft) / scaledW;
      const double b = (L + BW - sLeft) / scaledW;
      const double c = (T - sTop) / scaledH;
      const double d = (T + BH - sTop) / scaledH;
      // The focus is measured on the picture as drawn, so a flip reflects the range: 0.4375..1
      // becomes 0..0.5625 of the cropped region. Scaling by VW and adding crop.left takes it back
      // to the full frame.
      sourceLeft = crop.left + (flipH ? 1.0 - b : a) * VW;
      sourceRight = crop.left + (flipH ? 1.0 - a : b) * VW;
      sourceTop = crop.top + (flipV ? 1.0 - d : c) * VH;
      sourceBottom = crop.top + (flipV ? 1.0 - c : d) * VH;
    } else {
      // Centred on the cropped region. A source of no size has nothing to
      // remove on that axis.
      const double cx = (sourceLeft + sourceRight) / 2.0;
      const double cy = (sourceTop + sourceBottom) / 2.0;
      if (w0 >= 1.0) {
        // BW / K is the shown width in source pixels. In the 540x540 example that is 1080 of 1920,
        // so hw is 0.28125 and the edges are 0.21875 and 0.78125.
        const double hw = BW / K / w0 / 2.0;
        sourceLeft = cx - hw;
        sourceRight = cx + hw;
      } else {
        sourceLeft = 0.0;
        sourceRight = 1.0;
      }
      if (h0 >= 1.0) {
        const double hh = BH / K / h0 / 2.0;
        sourceTop = cy - hh;
        sourceBottom = cy + hh;
      } else {
        sourceTop = 0.0;
        sourceBottom = 1.0;
      }
    }
  } else if (look.fit == "contain") {
    // The whole frame's aspect, not the cropped one: cropping shrinks the
    // drawn box in place and never refits it.
    const double A = std::max(w0, 1.0) / std::max(h0, 1.0);
    double contentLeft = L, contentTop = T, CW = BW, CH = BH;
    // A frame narrower than the box keeps the full height: 4:3 in a 960x540 box becomes 720x540. A
    // wider one keeps the full width.
    if (A <= BW / BH) {
      CW = A * BH;
      contentLeft = aligned(L, BW, CW, look.x + look.width / 2.0);
    } else {
      CH = BW / A;
      contentTop = aligned(T, BH, CH, look.y + look.height / 2.0);
    }
    // The crop offset comes from the side drawn on the left. With CW 720 and only crop.left at
    // 0.1, the box moves right by 72; flipped, it stays and loses its right end instead.
    left = contentLeft + (flipH ? crop.right : crop.left) * CW;
    top = contentTop + (flipV ? crop.bottom : crop.top) * CH;
    width = VW * CW;
    height = VH * CH;
  }

  if (std::abs(look.rotation) < 0.01) {
    return finishPlacement(left, top, width, height, sourceLeft, sourceRight, sourceTop,
                           sourceBottom, format, cutToPicture, visible, flipH, flipV);
  }

  // Turned about the look box's centre; the result is the bounding box of
  // the turned content, never cut.
  if (visible) *visible = true;
  const double theta = look.rotation * std::numbers::pi / 180.0;
  const double cosT = std::cos(theta);
  const double sinT = std::sin(theta);
  // "contain" and cropping can put the content off the look box's centre, so that offset is turned
  // too. With y growing downwards, a positive angle turns clockwise.
  const double dx = left + width / 2.0 - (L + BW / 2.0);
  const double dy = top + height / 2.0 - (T + BH / 2.0);
  const double centreX = L + BW / 2.0 + dx * cosT - dy * sinT;
  const double centreY = T + BH / 2.0 + dx * sinT + dy * cosT;
  // 400x200 turned by 30 degrees needs about 446x373.
  const double turnedW = width * std::abs(cosT) + height * std::abs(sinT);
  const double turnedH = width * std::abs(sinT) + height * std::abs(cosT);
  Placement placement;
  placement.x = rounded(centreX - turnedW / 2.0);
  placement.y = rounded(centreY - turnedH / 2.0);
  placement.width = std::max(1, rounded(turnedW));
  placement.height = std::max(1, rounded(turnedH));
  // The content's own size before turning, which the bounding box no longer tells.
  placement.contentWidth = width;
  placement.contentHeight = height;
  placement.crop = {clamp01(sourceLeft), clamp01(1.0 - sourceRight), clamp01(sourceTop),
                    clamp01(1.0 - sourceBottom)};
  return placement;
}

Placement finishPlacement(double left, double top, double width, double height,
                          double sourceLeft, double sourceRight, double sourceTop,
                          double sourceBottom, const ProgramFormat& format, bool cutToPicture,
                          bool* visible, bool flipH, bool flipV) {
  const double visibleLeft = std::max(left, 0.0);
  const double visibleRight = std::min(left + width, static_cast<double>(format.width));
  const double visibleTop = std::max(top, 0.0);
  const double visibleBottom = std::min(top + height, static_cast<double>(format.height));
  // At least one whole pixel on both axes. A box outside the picture is not cut and keeps its
  // place.
  const bool inside = visibleRight - visibleLeft >= 1.0 && visibleBottom - visibleTop >= 1.0;
  if (visible) *visible = inside;

  if (cutToPicture && width > 0.0 && height > 0.0 && inside) {
    // Taken before the box changes. A box from -100, 400 wide, showing source 0..1 has 0.0025 per
    // pixel; cutting 100 on the left moves sourceLeft to 0.25, or with flipH sourceRight to 0.75.
    const double perPixelX = (sourceRight - sourceLeft) / width;
    const double perPixelY = (sourceBottom - sourceTop) / height;
    const double cutLeft = visibleLeft - left;
    const double cutRight = left + width - visibleRight;
    const double cutTop = visibleTop - top;
    const double cutBottom = top + height - visibleBottom;
    sourceLeft += (flipH ? cutRight : cutLeft) * perPixelX;
    sourceRight -= (flipH ? cutLeft : cutRight) * perPixelX;
    sourceTop += (flipV ? cutBottom : cutTop) * perPixelY;
    sourceBottom -= (flipV ? cutTop : cutBottom) * perPixelY;
    left = visibleLeft;
    top = visibleTop;
    width = visibleRight - visibleLeft;
    height = visibleBottom - visibleTop;
  }

  Placement placement;
  placement.x = rounded(left);
  placement.y = rounded(top);
  placement.width = std::max(1, rounded(width));
  placement.height = std::max(1, rounded(height));
  placement.contentWidth = width;
  placement.contentHeight = height;
  placement.crop = {clamp01(sourceLeft), clamp01(1.0 - sourceRight), clamp01(sourceTop),
                    clamp01(1.0 - sourceBottom)};
  return placement;
}

Json rectJson(const std::array<int32_t, 4>& rect) {
  // Both are tested because x alone may be -1 for a box reaching just past the picture's left
  // edge.
  if (rect[0] == -1 && rect[2] == -1) return nullptr;
  return {{"x", rect[0]}, {"y", rect[1]}, {"width", rect[2]}, {"height", rect[3]}};
}

Json convertJson(const InputSource& source) {
  if (!source.conversionTarget) return nullptr;
  const CameraModeRequest& target = *source.conversionTarget;
  // A zero denominator reports 0 fps instead of dividing by it. 30000/1001 is reported as 29.97,
  // while "framerate" keeps the exact fraction.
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
