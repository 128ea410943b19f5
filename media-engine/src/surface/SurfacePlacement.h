// Where a native video surface sits in the app's window and which parts of
// it stay uncovered.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvan {

struct SurfaceRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct SurfacePlacement {
  int32_t contentX = 0;  // origin of the content
  int32_t contentY = 0;
  int32_t x = 0;  // the view's rectangle in the parent window
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool visible = false;
  std::vector<SurfaceRect> holes;
};

}  // namespace tolvan
