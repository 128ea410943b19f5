/*
 * Builds and starts a live appsrc feeding a fakesink, and notes the timestamp, duration and size
 * of each buffer that arrives. The notes are written on the streaming thread and read by the test,
 * so both go through one mutex. ok() has to be checked before the rest is used.
 */
#include "support/BridgeReceiver.h"

namespace tolvan::test {

BridgeReceiver::BridgeReceiver() {
  PipelineError error;
  appsrc_ = pipeline.add("appsrc", "bridge-src", error);
  GstElement* sink = pipeline.add("fakesink", "out", error);
  // Every early return leaves ok_ false.
  if (!appsrc_ || !sink) return;
  g_object_set(appsrc_, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
  // Not waiting for a first buffer: the bridge only pushes into a PLAYING pipeline.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(onHandoff), this);
  if (!pipeline.link(appsrc_, sink, error) || !pipeline.start(error)) return;
  GstState state = GST_STATE_NULL;
  // Waits up to five seconds, since the state change may finish later.
  ok_ = gst_element_get_state(pipeline.pipeline, &state, nullptr, 5 * GST_SECOND) ==
            GST_STATE_CHANGE_SUCCESS &&
        state == GST_STATE_PLAYING;
}

// Stops the pipeline while the mutex and the list, destroyed before it, still exist for a late
// handoff.
BridgeReceiver::~BridgeReceiver() { pipeline.stop("test over"); }

void BridgeReceiver::onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
  auto* receiver = static_cast<BridgeReceiver*>(self);
  std::lock_guard<std::mutex> lock(receiver->lock_);
  receiver->received_.push_back(
      {GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), gst_buffer_get_size(buffer)});
}

std::vector<BridgeReceiver::Received> BridgeReceiver::received() {
  std::lock_guard<std::mutex> lock(lock_);
  return received_;
}

std::size_t BridgeReceiver::count() {
  std::lock_guard<std::mutex> lock(lock_);
  return received_.size();
}

uint64_t BridgeReceiver::runningNow() {
  GstClock* clock = gst_element_get_clock(pipeline.pipeline);
  // Without a clock there is no running time, and 0 is returned.
  if (!clock) return 0;
  const uint64_t now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return now - gst_element_get_base_time(pipeline.pipeline);
}

}  // namespace tolvan::test
