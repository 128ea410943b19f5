#include "gst/GStreamerPlatform.h"

#include <gst/gst.h>

#include <cstdlib>

namespace tolvan::gst_platform {
namespace {

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

}  // namespace

void prepareEnvironment() {
  // Without a display GStreamer's GL would look for X11 or Wayland and fail;
  // an EGL device works headless (Mesa's software renderer where no card is).
  // Settings the user made are left alone.
  if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return;
  if (!std::getenv("GST_GL_PLATFORM")) setenv("GST_GL_PLATFORM", "egl", 0);
  if (!std::getenv("GST_GL_WINDOW")) setenv("GST_GL_WINDOW", "egl-device", 0);
}

void adjustRegistry() {
  // dfbvideosink crashes the process when probed without a display, so
  // autovideosink must never try it.
  GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), "dfbvideosink");
  if (!feature) return;
  gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
  gst_object_unref(feature);
}

}  // namespace tolvan::gst_platform
