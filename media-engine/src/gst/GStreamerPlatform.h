// What the platform must arrange around GStreamer's start. Implemented by the
// platform code.
#pragma once

namespace tolvan::gst_platform {

// Before gst_init: environment GStreamer reads at start (for instance GL
// settings that work without a display).
void prepareEnvironment();

// Right after gst_init: rank changes for elements that misbehave here.
void adjustRegistry();

}  // namespace tolvan::gst_platform
