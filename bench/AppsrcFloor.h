// What benchmarks that time pushes into an appsrc share: how full it is,
// and the floor they compare with, a plain appsrc fed by a tap consumer
// that copies the buffer's header, stamps it and pushes it with the
// "push-buffer" action.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"

namespace tolvan::bench {

inline uint64_t level(GstElement* appsrc) {
  guint64 buffers = 0;
  g_object_get(appsrc, "current-level-buffers", &buffers, nullptr);
  return buffers;
}

// Waits (2 s at most) until the appsrc holds no buffer.
inline bool drained(GstElement* appsrc) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (level(appsrc) > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// appsrc ! queue max-size-buffers=2 leaky=downstream ! fakesink sync=false,
// started; the appsrc (the pipeline's), or null with `error` filled.
inline GstElement* startAppsrcFloor(ManagedPipeline& pipeline, std::string& error) {
  PipelineError failure;
  GstElement* src = pipeline.add("appsrc", "video-src", failure);
  GstElement* queue = pipeline.add("queue", "video-queue", failure);
  GstElement* sink = pipeline.add("fakesink", "sink", failure);
  if (!src || !queue || !sink) {
    error = failure.message;
    return nullptr;
  }
  g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
               FALSE, "max-bytes", guint64{0}, nullptr);
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64{0},
               nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  g_object_set(sink, "sync", FALSE, nullptr);
  if (!pipeline.link(src, queue, failure) || !pipeline.link(queue, sink, failure) ||
      !pipeline.start(failure)) {
    error = failure.message;
    return nullptr;
  }
  return src;
}

// The floor's consumer: the header copied, stamped on the pipeline's clock
// and pushed; caps set once.
inline MediaTap::Consumer floorConsumer(GstElement* appsrc, GstElement* pipeline) {
  return [appsrc, pipeline, caps = static_cast<GstCaps*>(nullptr)](
             GstBuffer* buffer, GstCaps* bufferCaps, uint64_t clockTime) mutable {
    if (!caps) {
      g_object_set(appsrc, "caps", bufferCaps, nullptr);
      caps = bufferCaps;
    }
    GstBuffer* copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = clockTime - gst_element_get_base_time(pipeline);
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(appsrc, "push-buffer", copy, &flow);
    gst_buffer_unref(copy);
  };
}

}  // namespace tolvan::bench
