// The hand-over of tapped buffers into an output's appsrcs, on the
// producers' streaming threads: bounded, never waiting for the output.
#include "output/OutputSink.h"

namespace tolvan {

void OutputSink::push(Stream& stream, GstBuffer* buffer, GstCaps* caps, uint64_t clockTime,
                      uint64_t limit) {
  if (!buffer || !caps) return;
  // A streaming thread never waits for the main loop: a buffer that meets
  // describe() or a build holding the lock is refused like one that finds
  // the appsrc full.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    stream.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!accepting_ || !stream.appsrc || !pipelineElement_) return;
  // Before the pipeline runs there is no clock to stamp against; such
  // buffers are no drops.
  GST_OBJECT_LOCK(pipelineElement_);
  const bool clocked = GST_ELEMENT_CLOCK(pipelineElement_) != nullptr;
  GST_OBJECT_UNLOCK(pipelineElement_);
  if (!clocked) return;
  const GstClockTime base = gst_element_get_base_time(pipelineElement_);
  if (!GST_CLOCK_TIME_IS_VALID(base) || clockTime < base) return;

  guint64 level = 0;
  g_object_get(stream.appsrc, "current-level-buffers", &level, nullptr);
  if (level >= limit) {
    stream.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!stream.caps || !gst_caps_is_equal(caps, stream.caps)) {
    g_object_set(stream.appsrc, "caps", caps, nullptr);
    gst_caps_replace(&stream.caps, caps);
  }
  // Metadata is copied, the memory shared. The same instant on the shared
  // system clock is the same running time in every pipeline.
  GstBuffer* copy = gst_buffer_copy(buffer);
  GST_BUFFER_PTS(copy) = clockTime - base;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(stream.appsrc, "push-buffer", copy, &flow);
  gst_buffer_unref(copy);
  stream.pushed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tolvan
