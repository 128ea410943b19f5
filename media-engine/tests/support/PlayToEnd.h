// Plays a pipeline that ends by itself until its end or error, then stops it.
#pragma once

#include <gst/gst.h>

#include <string>

namespace tolvan::test {

// "eos", "error: <message>", or "none" when neither came within `bound`.
// The pipeline is at NULL afterwards and still the caller's.
std::string playToEnd(GstElement* pipeline, GstClockTime bound);

}  // namespace tolvan::test
