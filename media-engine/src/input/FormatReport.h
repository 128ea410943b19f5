// The format a source delivers, as inputs report it to their owner and the
// app: made from the first structure of a caps.
#pragma once

#include <gst/gst.h>

#include <optional>

#include "core/Json.h"

namespace tolvan {

// {"width", "height", "framerate" ("n/d", "0/1" when the caps have none),
// "fps" (to three decimals; 0 without a rate), "interlaced" (any
// "interlace-mode" but "progressive"), "format" (null when the caps have
// none)}. None when the caps have no structure or no integer width and
// height.
std::optional<Json> formatReport(const GstCaps* caps);

}  // namespace tolvan
