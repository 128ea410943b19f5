// Shared graphics taken straight from the graphics card. Not offered on this
// platform: a shared-graphic input always reads the frames file, and these
// operations are fixed answers, so that every caller uses one interface.
#pragma once

#include <gst/gst.h>

#include "core/Json.h"

namespace tolvan {

class GpuFrameSource {
 public:
  static bool supported() { return false; }

  // The appsrc the graphics would be pushed into; nothing is pushed here.
  void attach(GstElement*) {}
  void detach() {}
  Json counters() const { return nullptr; }
};

}  // namespace tolvan
