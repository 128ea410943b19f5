/*
 * Writes looks as JSON: geometry, fit, opacity and crop are present in each look, while style keys
 * join the same object only when set, so a reader must take a missing key as its default.
 */
#include "production/InputLook.h"

namespace tolvan {

Json cropJson(const CropFractions& crop) {
  return {{"left", crop.left}, {"right", crop.right}, {"top", crop.top}, {"bottom", crop.bottom}};
}

void addStyleJson(const PictureStyle& style, Json& out) {
  if (style.blend != "normal") out["blend"] = style.blend;
  // Without a width the border's colour is left out too.
  if (style.borderWidth > 0) {
    out["border"] = {{"width", style.borderWidth}, {"color", style.borderColor}};
  }
  if (style.flipH) out["flipH"] = true;
  if (style.flipV) out["flipV"] = true;
}

Json InputLook::toJson() const {
  Json out = {{"x", x},
              {"y", y},
              {"width", width},
              {"height", height},
              {"fit", fit},
              {"opacity", opacity},
              {"crop", cropJson(crop)},
              {"rotation", rotation}};
  addStyleJson(style, out);
  return out;
}

}  // namespace tolvan
