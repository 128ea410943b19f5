// A rectangle in whole pixels of a picture.
#pragma once

#include <cstdint>

namespace tolvan {

struct PixelRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const PixelRect&) const = default;
};

}  // namespace tolvan
