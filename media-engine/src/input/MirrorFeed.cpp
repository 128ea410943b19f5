/*
 * Passes frames from one input into another pipeline's appsrc, with a single mutex ordering every
 * push against the release that drops the element.
 */
#include "input/MirrorFeed.h"

namespace tolvan {

MirrorFeed::MirrorFeed(GstElement* appsrc)
    : appsrc_(appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr) {}

MirrorFeed::~MirrorFeed() { release(); }

void MirrorFeed::push(GstBuffer* buffer, GstCaps* caps) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!appsrc_ || !buffer) return;
  if (caps && (!caps_ || !gst_caps_is_equal(caps, caps_))) {
    g_object_set(appsrc_, "caps", caps, nullptr);
    gst_caps_replace(&caps_, caps);
  }
  // A new buffer sharing the memory; the mirror's own appsrc stamps it.
  GstBuffer* copy = gst_buffer_copy(buffer);
  // The copy carries over the mirrored input's times, so both are cleared.
  GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(appsrc_, "push-buffer", copy, &flow);
  // The action signal, unlike gst_app_src_push_buffer, leaves the caller's reference alone, so it
  // is dropped here.
  gst_buffer_unref(copy);
}

void MirrorFeed::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (appsrc_) gst_object_unref(appsrc_);
  // Null turns later pushes, and the destructor's second release, into no-ops.
  appsrc_ = nullptr;
  gst_caps_replace(&caps_, nullptr);
}

}  // namespace tolvan
