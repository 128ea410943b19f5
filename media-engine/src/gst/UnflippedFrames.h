// videoflip set to flip nothing copies every frame until its method has
// changed once; only from then on does it pass such frames through. Every
// videoflip the engine keeps in a graph for the odd picture that needs it
// (an input's orientation or rotation, a mirrored box) is made to pass them
// through from the start: at 4K, each such copy cost a gigabyte a second.
#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

namespace tolvan {

// A later method or orientation tag still turns the frames: videoflip
// switches passing through off itself when its method changes.
inline void passUnflippedFrames(GstElement* flip) {
  if (flip && GST_IS_BASE_TRANSFORM(flip)) {
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(flip), TRUE);
  }
}

}  // namespace tolvan
