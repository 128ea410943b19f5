// Taking a request pad out of an audiomixer that may be mixing.
//
// GStreamer 1.22's audiomixer walks its list of sink pads under its own lock
// but lets go of that lock, and of the pad's, while it mixes each pad's
// buffer; its thread then stands on the pad's entry in the list with nothing
// held. A pad released from another thread in that moment takes the entry
// from under it, and with the last reference the pad: the thread goes on in
// freed memory. So a mixer's pad is released on the mixer's own thread,
// between two mixes, as the mixer pushes its next buffer; until then it stays
// on the mixer, unlinked, and held.
#pragma once

#include <gst/gst.h>

namespace tolvan {

// Takes over the held reference in `pad` (and clears it). A mixer that never
// pushes again keeps the pad until it goes itself; the reference goes with
// the mixer's source pad. Without a mixer the reference is only dropped.
void releaseBetweenMixes(GstElement* mixer, GstPad*& pad);

}  // namespace tolvan
