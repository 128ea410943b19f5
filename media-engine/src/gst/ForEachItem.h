// Visits every item a GStreamer iterator gives, starting over where the
// iterated collection changed meanwhile, and frees the iterator.
#pragma once

#include <gst/gst.h>

namespace tolvan {

// `visit` gets each item's object (an element, a pad), borrowed.
template <typename Visit>
void forEachItem(GstIterator* it, Visit visit) {
  if (!it) return;
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        visit(g_value_get_object(&item));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace tolvan
