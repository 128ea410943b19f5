// Small helpers of the processing chain (InputProcessing.cpp,
// InputRotation.cpp, InputFit.cpp).
#pragma once

#include <gst/gst.h>

#include <cmath>
#include <cstdint>

namespace tolvan::chain {

// Rounded to the nearest integer, halves away from zero.
inline int32_t nearest(double v) { return static_cast<int32_t>(std::round(v)); }

// "video/x-raw" of that size with square pixels, in `feature`'s memory
// when one is named.
inline GstCaps* sizeCaps(int32_t width, int32_t height, const char* feature = nullptr) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height",
                                      G_TYPE_INT, height, "pixel-aspect-ratio", GST_TYPE_FRACTION,
                                      1, 1, nullptr);
  if (feature && *feature) gst_caps_set_features(caps, 0, gst_caps_features_new(feature, nullptr));
  return caps;
}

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
