// Small helpers of the processing chain (InputProcessing.cpp,
// InputRotation.cpp).
#pragma once

#include <gst/gst.h>

#include <cmath>
#include <cstdint>

namespace tolvan::chain {

// Rounded to the nearest integer, halves away from zero.
inline int32_t nearest(double v) { return static_cast<int32_t>(std::round(v)); }

// Sets a capsfilter's caps unless it holds equal ones already, so that an
// unchanged setting never renegotiates the running chain. Takes `caps`.
inline void setFilterCaps(GstElement* filter, GstCaps* caps) {
  GstCaps* current = nullptr;
  g_object_get(filter, "caps", &current, nullptr);
  if (!current || !gst_caps_is_strictly_equal(current, caps)) {
    g_object_set(filter, "caps", caps, nullptr);
  }
  if (current) gst_caps_unref(current);
  gst_caps_unref(caps);
}

}  // namespace tolvan::chain
