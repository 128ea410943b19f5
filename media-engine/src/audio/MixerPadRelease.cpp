#include "audio/MixerPadRelease.h"

namespace tolvan {
namespace {

// The mixer's streaming thread, pushing a mixed buffer: its pass over the
// sink pads is over and the next has not begun.
GstPadProbeReturn releaseNow(GstPad* mixerSrc, GstPadProbeInfo*, gpointer pad) {
  if (GstElement* mixer = gst_pad_get_parent_element(mixerSrc)) {
    gst_element_release_request_pad(mixer, static_cast<GstPad*>(pad));
    gst_object_unref(mixer);
  }
  return GST_PAD_PROBE_REMOVE;
}

void dropHeld(gpointer pad) { gst_object_unref(pad); }

}  // namespace

void releaseBetweenMixes(GstElement* mixer, GstPad*& pad) {
  if (!pad) return;
  GstPad* held = pad;
  pad = nullptr;
  GstPad* src = mixer ? gst_element_get_static_pad(mixer, "src") : nullptr;
  if (!src) {
    gst_object_unref(held);
    return;
  }
  gst_pad_add_probe(
      src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      releaseNow, held, dropHeld);
  gst_object_unref(src);
}

}  // namespace tolvan
