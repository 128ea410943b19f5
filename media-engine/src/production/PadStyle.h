// How a compositor pad draws a picture's style. A pad with properties for
// it ("blend-mode", "border-width", "video-direction") is given them; where
// a mixer's pads lack one, the picture's branch mirrors its frames (the
// backend's flipper) and draws its border (PictureBorder), and the blend is
// drawn with what the pad has: the GL mixer's blend equation and functions
// draw "add", "subtract", "screen" and "multiply"; every other name, and
// every name on the CPU compositor (whose "add" operator adds only alpha),
// draws as "normal".
#pragma once

#include <gst/gst.h>

#include <string>

#include "production/PictureStyle.h"

namespace tolvan::pad_style {

// Whether the sink pads `mixer` gives out have `property`; false without a
// mixer.
bool mixerPadsHave(GstElement* mixer, const char* property);

// The video-direction nick of the style's flips: "180", "horiz", "vert" or
// "identity".
const char* direction(const PictureStyle& style);

// Writes the blend to the pad: its own blend mode when it has one (empty
// counts as "normal"), else the GL blend functions of the modes they draw,
// else nothing.
void writeBlend(GstPad* pad, const std::string& blend);

// Whether the pad draws `blend` at full strength whatever its alpha: the GL
// blend functions of "screen" and "multiply" can't weigh them by opacity,
// so a visible picture gets alpha 1 and an invisible one 0.
bool atFullStrength(GstPad* pad, const std::string& blend);

// The alpha to write for a picture of alpha `alpha` drawn with `blend`.
double padAlpha(GstPad* pad, const std::string& blend, double alpha);

// Whether a picture is copied in place of what lies under it rather than
// blended over it: an opaque one at full alpha drawn "normal" gives the
// same pixels either way, at a fraction of the cost.
bool copied(const std::string& blend, double alpha, bool opaque);
// Makes the pad copy its picture, or blend it over again: the CPU
// compositor's "source" and "over" operators; nothing on a pad without one.
void writeCopied(GstPad* pad, bool copy);

}  // namespace tolvan::pad_style
