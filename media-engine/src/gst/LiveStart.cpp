#include "gst/LiveStart.h"

#include "gst/ForEachItem.h"

namespace tolvan {

GstStateChangeReturn startPlaying(GstElement* pipeline) {
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline, &current, nullptr, 0);
  if (current >= GST_STATE_PAUSED) return gst_element_set_state(pipeline, GST_STATE_PLAYING);

  const GstStateChangeReturn paused = gst_element_set_state(pipeline, GST_STATE_PAUSED);
  if (paused != GST_STATE_CHANGE_NO_PREROLL) {
    if (paused == GST_STATE_CHANGE_FAILURE) return paused;
    return gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }

  GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
  if (!clock) return gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  // A start time of "none" keeps the pipeline from choosing a base time of
  // its own on the way to PLAYING.
  gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(pipeline, now);
  forEachItem(gst_bin_iterate_recurse(GST_BIN(pipeline)),
              [now](gpointer element) { gst_element_set_base_time(GST_ELEMENT(element), now); });
  const GstStateChangeReturn playing = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Once PLAYING, a later pause and resume keeps the running time as usual.
  if (playing == GST_STATE_CHANGE_SUCCESS || playing == GST_STATE_CHANGE_NO_PREROLL) {
    gst_element_set_start_time(pipeline, 0);
  }
  return playing;
}

}  // namespace tolvan
