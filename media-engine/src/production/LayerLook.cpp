/*
 * Turns an input's own look and a layer's settings into a placement in one picture. placeLayer
 * chooses the path: a framed layer of an unrotated input in the portrait picture goes to
 * framePortrait, and other layers go through drawnLook to placeInput. Both paths merge styles and
 * crops by the same two helpers. Nothing is kept between calls, and the context's own look must be
 * set, since both paths dereference it.
 */
#include "production/LayerLook.h"

#include <algorithm>
#include <cmath>

namespace tolvan {

namespace {

constexpr double kMaxAxisCrop = 0.95;
constexpr double kRotated = 0.01;  // degrees

}  // namespace

PictureStyle styleOf(const PictureStyle& base, const PictureStyle& over) {
  PictureStyle style = base;
  if (!over.blend.empty() && over.blend != "normal") style.blend = over.blend;
  if (over.borderWidth > 0) {
    style.borderWidth = over.borderWidth;
    style.borderColor = over.borderColor;
  }
  if (style.blend.empty()) style.blend = "normal";
  // Flips on the same axis cancel out: a picture mirrored twice is as it was.
  style.flipH = base.flipH != over.flipH;
  style.flipV = base.flipV != over.flipV;
  return style;
}

void combineCrop(InputLook& look, const CropFractions& crop) {
  CropFractions& c = look.crop;
  const double shownX = 1.0 - c.left - c.right;
  const double shownY = 1.0 - c.top - c.bottom;
  // The new crop is a fraction of what is still shown: 0.2 already cut and 0.5 more gives 0.2 +
  // 0.8 * 0.5 = 0.6.
  double left = c.left + shownX * crop.left;
  double right = c.right + shownX * crop.right;
  double top = c.top + shownY * crop.top;
  double bottom = c.bottom + shownY * crop.bottom;
  // Both sides shrink by one factor, which keeps their ratio: 0.75 and 0.25 become 0.7125 and
  // 0.2375.
  if (left + right > kMaxAxisCrop) {
    const double scale = kMaxAxisCrop / (left + right);
    left *= scale;
    right *= scale;
  }
  if (top + bottom > kMaxAxisCrop) {
    const double scale = kMaxAxisCrop / (top + bottom);
    top *= scale;
    bottom *= scale;
  }
  c = {left, right, top, bottom};
}

namespace {

bool hasCrop(const CropFractions& crop) {
  return crop.left + crop.right + crop.top + crop.bottom > 0.0;
}

}  // namespace

InputLook layerLook(const InputLook& own, const OverlayLayer& layer, double gain) {
  InputLook look = own;
  // The own box counts in fractions of the layer's: own x 0.2 in a layer at 0.5 with width 0.5
  // lands at 0.6.
  look.x = layer.x + layer.width * own.x;
  look.y = layer.y + layer.height * own.y;
  look.width = layer.width * own.width;
  look.height = layer.height * own.height;
  look.opacity = own.opacity * layer.opacity * gain;
  if (!layer.fit.empty()) look.fit = layer.fit;
  // Comes after the layer's fit because a focus overrides it.
  if (layer.focus) {
    look.fit = "cover";
    look.focus = layer.focus;
  }
  look.style = styleOf(own.style, layer.style);
  // Without a layer crop the own crop passes through as it is, not capped by kMaxAxisCrop.
  if (hasCrop(layer.crop)) combineCrop(look, layer.crop);
  return look;
}

Placement framePortrait(const LayerContext& context, const OverlayLayer& layer,
                        const PortraitFraming& framing, bool* visible) {
  InputLook look = *context.own;
  look.opacity = look.opacity * layer.opacity * context.gain;
  look.style = styleOf(look.style, layer.style);
  if (hasCrop(layer.crop)) combineCrop(look, layer.crop);
  const CropFractions& crop = look.crop;

  const double PW = context.portrait.width;
  const double PH = context.portrait.height;
  // At least one pixel, so that the divisions for K stay defined.
  const double SW = std::max((1.0 - crop.left - crop.right) * context.sourceWidth, 1.0);
  const double SH = std::max((1.0 - crop.top - crop.bottom) * context.sourceHeight, 1.0);
  // A 1920x1080 source in a 1080x1920 picture has the ratios 0.5625 and 1.778: "contain" takes the
  // smaller and gives 1080x607.5, anything else the larger and gives about 3413x1920.
  double K = framing.fit == "contain" ? std::min(PW / SW, PH / SH) : std::max(PW / SW, PH / SH);
  K *= std::clamp(framing.scale, 1.0, 3.0);
  const double width = SW * K;
  const double height = SH * K;
  // -1 aligns the left edges, 0 centres and 1 aligns the right edges; for 3413 in 1080 that is 0,
  // about -1167 and about -2333.
  const double left = (std::clamp(framing.x, -1.0, 1.0) + 1.0) * (PW - width) / 2.0;
  const double top = (std::clamp(framing.y, -1.0, 1.0) + 1.0) * (PH - height) / 2.0;
  return finishPlacement(left, top, width, height, crop.left, 1.0 - crop.right, crop.top,
                         1.0 - crop.bottom, context.portrait, true, visible, look.style.flipH,
                         look.style.flipV);
}

namespace {

constexpr int kPortraitPicture = 2;

double towards(double from, double to, double amount) { return from + (to - from) * amount; }

}  // namespace

InputLook drawnLook(const LayerContext& context, const OverlayLayer& layer, int picture) {
  InputLook look = layerLook(*context.own, layer, context.gain);
  if (picture == kPortraitPicture || !layer.mergeFrom) return look;
  const InputLook fromLook = layerLook(*context.own, *layer.mergeFrom, context.gain);
  // The two looks may differ in fit, so both are placed in Program pixels first and the results
  // blended, then divided back into fractions.
  const Placement from = placeInput(fromLook, context.program, context.sourceWidth,
                                    context.sourceHeight, false, nullptr);
  const Placement to =
      placeInput(look, context.program, context.sourceWidth, context.sourceHeight, false, nullptr);
  const double m = layer.mergeAmount;
  const double W = context.program.width;
  const double H = context.program.height;
  look.x = towards(from.x, to.x, m) / W;
  look.y = towards(from.y, to.y, m) / H;
  look.width = towards(from.contentWidth, to.contentWidth, m) / W;
  look.height = towards(from.contentHeight, to.contentHeight, m) / H;
  // The blended box and crop already hold the outcome of each end's fit and focus; applying either
  // again would change the box.
  look.fit = "stretch";
  look.focus.reset();
  look.crop = {towards(from.crop.left, to.crop.left, m), towards(from.crop.right, to.crop.right, m),
               towards(from.crop.top, to.crop.top, m),
               towards(from.crop.bottom, to.crop.bottom, m)};
  // From 0.2 to 1.0 at an amount of 0.25 gives 0.4. The style isn't blended: the layer's own holds
  // throughout.
  look.opacity = towards(fromLook.opacity, look.opacity, m);
  return look;
}

Placement placeLayer(const LayerContext& context, const OverlayLayer& layer, int picture,
                     bool* visible) {
  // Framing has no part for rotation, so a rotated input is placed by its layer's box instead.
  if (picture == kPortraitPicture && layer.framing &&
      std::abs(context.own->rotation) < kRotated) {
    return framePortrait(context, layer, *layer.framing, visible);
  }
  const ProgramFormat& format = picture == kPortraitPicture ? context.portrait : context.program;
  return placeInput(drawnLook(context, layer, picture), format, context.sourceWidth,
                    context.sourceHeight, context.cutToPicture, visible);
}

}  // namespace tolvan
