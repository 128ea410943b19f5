// One entry of a picture's layer list: which input is drawn where, and how.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "production/InputLook.h"
#include "production/PictureStyle.h"

namespace tolvan {

// How a layer fills the portrait Program.
struct PortraitFraming {
  std::string fit = "cover";  // "cover" or "contain"
  double scale = 1.0;
  double x = 0.0;
  double y = 0.0;
};

struct OverlayLayer {
  std::string inputId;
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
  double opacity = 1.0;
  std::string fit;  // empty: the input's own look decides
  std::optional<PortraitFraming> framing;
  std::optional<LookFocus> focus;
  PictureStyle style;
  CropFractions crop;
  // Set only on the layers of a "merge" transition: the box drawn lies
  // mergeAmount of the way from mergeFrom's box to this layer's own.
  std::shared_ptr<OverlayLayer> mergeFrom;
  double mergeAmount = 1.0;
};

}  // namespace tolvan
