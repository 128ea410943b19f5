// The picture formats GStreamer's DeckLink plug-in names in its "mode"
// property, and the nick that opens a card in a given format. The plug-in
// names most modes by height, scan and rate ("1080p2997"), but interlaced
// modes by their field rate ("1080i50" carries 25 frames a second), DCI and
// 8K modes by names of their own ("2kdcip25", "8kp30") and SD modes by name
// ("pal", "ntsc-p"), so a nick can't be made from the numbers: it is looked
// up here.
//   gst-inspect-1.0 decklinkvideosrc   (the "mode" property lists them)
#pragma once

#include <cstdint>
#include <string>

namespace tolvan::capture {

// The nick of the plug-in's mode of exactly this size and scan whose frame
// rate is within 0.005 fps of `rate`; empty when the plug-in has none.
std::string deckLinkModeNick(int32_t width, int32_t height, double rate, bool interlaced);

}  // namespace tolvan::capture
