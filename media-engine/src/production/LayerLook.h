// How one layer of a picture's list draws its input: the look the layer
// gives the input's own look, the styles and crops they combine into, and
// where the box lands in a picture (the portrait Program framed from the
// whole shown source).
#pragma once

#include <cstdint>

#include "production/InputLook.h"
#include "production/OverlayLayer.h"
#include "production/Placement.h"
#include "production/ProgramFormat.h"

namespace tolvan {

// `over` drawn on top of `base`: a blend other than "normal" and a border
// of some width replace base's; the flips add up.
PictureStyle styleOf(const PictureStyle& base, const PictureStyle& over);

// Cuts `crop` (fractions of what the look still shows) away from the look's
// crop; each axis keeps at least 5 % of the frame.
void combineCrop(InputLook& look, const CropFractions& crop);

// The input's own look nested in the layer's box, its opacity scaled by the
// layer's and by `gain`.
InputLook layerLook(const InputLook& own, const OverlayLayer& layer, double gain);

// What placing a layer needs to know of the input and the pictures.
struct LayerContext {
  const InputLook* own = nullptr;  // the input's own look
  double gain = 1.0;
  int32_t sourceWidth = 1;
  int32_t sourceHeight = 1;
  bool cutToPicture = true;
  ProgramFormat program;
  ProgramFormat portrait;  // the portrait Program's picture
};

// The whole shown source framed in the portrait picture by `framing`.
Placement framePortrait(const LayerContext& context, const OverlayLayer& layer,
                        const PortraitFraming& framing, bool* visible);

// The look the layer's box is drawn with in picture `picture`: that of
// `layerLook`, except in Preview and Program for a layer of a "merge" take,
// whose box, crop and opacity lie `mergeAmount` of the way from those of
// its `mergeFrom` to its own.
InputLook drawnLook(const LayerContext& context, const OverlayLayer& layer, int picture);

// The placement of the layer's box in picture `picture` (0 Preview,
// 1 Program, 2 portrait Program); `visible` receives whether it shows.
Placement placeLayer(const LayerContext& context, const OverlayLayer& layer, int picture,
                     bool* visible);

}  // namespace tolvan
