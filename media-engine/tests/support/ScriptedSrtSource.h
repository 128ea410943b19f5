// A real `srtsrc` whose "stats" property reads what the test last set: the
// SRT plug-in's own element with its signals, so that statistics records can
// be checked against counters that rise, fall and go missing at will.
#pragma once

#include <gst/gst.h>

#include <string>

namespace tolvan::test {

// A new element (floating reference), or null when the SRT plug-in is
// missing.
GstElement* makeScriptedSrtSource(const char* name);

// The element's "stats" then holds one caller with these fields, given as
// GStreamer structure text ("application/x-srt-statistics, rtt-ms=(double)1.5,
// ..."), in a "callers" value array as the plug-in makes it. Empty: no caller.
void setScriptedCallerStats(GstElement* source, const std::string& callerFields);

}  // namespace tolvan::test
