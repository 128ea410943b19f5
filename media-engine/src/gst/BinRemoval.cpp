/*
 * Shuts an element down and detaches it; gst_bin_remove drops the bin's reference, possibly the
 * last.
 */
#include "gst/BinRemoval.h"

namespace tolvan {

void removeFromRunningBin(GstElement* bin, GstElement* element) {
  gst_element_set_locked_state(element, TRUE);
  gst_element_set_state(element, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(bin), element);
}

}  // namespace tolvan
