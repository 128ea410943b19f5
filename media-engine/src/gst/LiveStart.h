// Starts a pipeline playing so that no element meets the clock before its
// base time.
//
// GStreamer hands a pipeline's clock to every element at once when the
// pipeline goes from PAUSED to PLAYING, then sets each element's base time
// as it changes that element's state, sinks first. Until its turn, an
// aggregator (compositor, audiomixer) in a live pipeline already has its
// clock and its latency but a base time of 0: every output deadline lies in
// the past, so it composes as fast as it can, stamping seconds of pictures
// ahead of real time. The sinks then hold the first of them until the clock
// catches up, and Program shows nothing for that long. On a busy machine the
// sinks' state changes took long enough for Program to run 13 s ahead.
//
// A live pipeline therefore goes to PAUSED first; every element then gets
// the base time of now, before the clock is handed out, and keeps it
// through the change to PLAYING. A pipeline that prerolls starts as before.
//
// A pipeline of that kind, as gst-launch-1.0 would start it:
//   gst-launch-1.0 videotestsrc is-live=true ! compositor ! fakesink sync=true
#pragma once

#include <gst/gst.h>

namespace tolvan {

// Sets `pipeline` (a GstPipeline below PAUSED) to PLAYING as above; returns
// what the last state change returned. A pipeline already PAUSED or PLAYING
// just gets set to PLAYING.
GstStateChangeReturn startPlaying(GstElement* pipeline);

}  // namespace tolvan
