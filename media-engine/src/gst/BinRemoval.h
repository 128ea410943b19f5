// Taking an element out of a bin that may be running.
#pragma once

#include <gst/gst.h>

namespace tolvan {

// Sets `element` to NULL and takes it out of `bin`. Its state is locked
// first: a state change of the bin still under way (a pipeline going to
// PLAYING, a lost state regained, on GStreamer's own thread) would otherwise
// set it back to PLAYING after us, and its streaming thread would run on in
// an element the bin has freed.
void removeFromRunningBin(GstElement* bin, GstElement* element);

}  // namespace tolvan
