// A test capture element, "tolvantestcapturesrc": a live videotestsrc in a
// bin, with the properties capture backends read from their devices'
// elements:
//   "device-path"       (string) the device node a platform camera names
//   "device-identifier" (string) the identifier of an AJA card
//   "signal"            (bool)   whether the input has a signal; set it to
//                                drive a signal watch
//   gst-launch-1.0 tolvantestcapturesrc device-path=/dev/video9 ! fakesink
#pragma once

#include <glib-object.h>

namespace tolvan::test {

inline constexpr const char* kTestCaptureSource = "tolvantestcapturesrc";

// The element's type, for stand-ins built on it.
GType testCaptureSourceType();

// Idempotent; registers the element with GStreamer (after gst_init).
void registerTestCaptureSource();

}  // namespace tolvan::test
