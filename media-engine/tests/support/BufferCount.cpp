/*
 * Counts buffers with a pad probe that owns its own heap-held reference to the counter, so the
 * counter outlives whichever of pad and caller goes first.
 */
#include "support/BufferCount.h"

namespace tolvan::test {

std::shared_ptr<std::atomic<int>> countBuffers(GstElement* element, const char* padName) {
  auto count = std::make_shared<std::atomic<int>>(0);
  GstPad* pad = gst_element_get_static_pad(element, padName);
  // A missing pad gives a count that stays 0.
  if (!pad) return count;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        ++**static_cast<std::shared_ptr<std::atomic<int>>*>(data);
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<std::atomic<int>>(count),
      [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
  gst_object_unref(pad);
  return count;
}

}  // namespace tolvan::test
