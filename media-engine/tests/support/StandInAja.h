// Stand-ins for GStreamer's AJA elements, which Debian doesn't ship, so that
// the AJA capture backend is available and its heads run in tests:
//   ajasrc       the test capture source (a live videotestsrc) with
//                "device-identifier", "signal" (set it to drive a signal
//                watch) and an enumerated "input-source" ("auto", "sdi-1",
//                "hdmi-1", "analog-1", ...)
//   ajasrcdemux  passes the picture on its "video" pad and a matching
//                stretch of silence (S16LE, 48 kHz, stereo) on its "audio"
//                pad; both pads are added at once, or when the first
//                picture arrives (setAjaDemuxAddsPadsLater)
//   gst-launch-1.0 ajasrc ! ajasrcdemux name=d d.video ! queue ! fakesink d.audio ! queue ! fakesink
#pragma once

namespace tolvan::test {

// Idempotent; registers both elements with GStreamer (after gst_init).
void registerStandInAja();

// Whether demuxers made from now on add their pads only when the first
// picture arrives (false: at once, the default).
void setAjaDemuxAddsPadsLater(bool later);

}  // namespace tolvan::test
