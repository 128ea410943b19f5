// A test sink, "tolvanstallsink", that misbehaves on request:
//   "stop-delay-ms"  (uint)   blocks its PAUSED->READY change for that long;
//                             setting it again (e.g. to 0) wakes the wait
//   "refuse-start"   (bool)   fails READY->PAUSED without posting an error
//   "refuse-null"    (uint)   fails READY->NULL that many times
//   "dropped"        (uint64) a drop count the test sets, read like appsrc's
// Otherwise it swallows every buffer like a fakesink.
#pragma once

namespace tolvan::test {

// Idempotent; registers the element with GStreamer (after gst_init).
void registerStallSink();

}  // namespace tolvan::test
