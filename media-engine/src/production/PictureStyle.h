// How one picture is drawn onto a compositor pad: blend mode, border and
// mirroring. Callers start from the defaults and let the request change
// only what it names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan {

// The blend modes a compositor pad accepts, in the order they are listed
// to clients.
inline constexpr std::array<std::string_view, 16> kBlendModes = {
    "normal",     "multiply",   "screen",     "overlay",
    "darken",     "lighten",    "color-dodge", "color-burn",
    "hard-light", "soft-light", "difference", "exclusion",
    "add",        "subtract",   "color",      "luminosity",
};

struct PictureStyle {
  std::string blend = "normal";
  // Border width in pixels, 0 to 200.
  int32_t borderWidth = 0;
  // ARGB: the border's opacity in the top byte, then red, green, blue.
  uint32_t borderColor = 0;
  bool flipH = false;
  bool flipV = false;
};

}  // namespace tolvan
