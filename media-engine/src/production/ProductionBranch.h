// One input's chain into one picture's compositor in the production
// pipeline: a queue ending on a compositor sink pad.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>

#include "production/PictureStyle.h"

namespace tolvan {

struct ProductionBranch {
  ProductionBranch() = default;
  ProductionBranch(const ProductionBranch& other) { *this = other; }
  ProductionBranch& operator=(const ProductionBranch& other) {
    if (this == &other) return *this;
    GstPad* held = other.pad ? GST_PAD(gst_object_ref(other.pad)) : nullptr;
    if (pad) gst_object_unref(pad);
    queue = other.queue;
    pad = held;
    rect = other.rect;
    zorder = other.zorder;
    alpha = other.alpha;
    style = other.style;
    cutting = other.cutting;
    open = other.open;
    return *this;
  }
  ~ProductionBranch() {
    if (pad) gst_object_unref(pad);
  }

  GstElement* queue = nullptr;  // belongs to the production pipeline
  GstPad* pad = nullptr;        // a held reference to the compositor's sink pad
  std::array<int32_t, 4> rect{-1, -1, -1, -1};  // x, y, width, height last written
  uint32_t zorder = 0;
  double alpha = -1.0;  // -1 while being built
  PictureStyle style;
  bool cutting = false;
  bool open = true;
};

}  // namespace tolvan
