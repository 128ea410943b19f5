// The hand-over of a virtual-camera output's pictures to its sender. The
// output and its sink's handler share the feed; the output drops the sender
// (stop, failed start, error, destruction) under the feed's lock, after which
// frames still in flight reach nobody.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "output/VirtualCameraSender.h"

namespace tolvan {

struct VirtualCameraFeed {
  std::mutex mutex;                             // guards what follows
  std::unique_ptr<VirtualCameraSender> sender;  // null once dropped
  std::vector<uint8_t> frame;                   // the converted picture, reused
  uint64_t framesSent = 0;
};

// Converts one BGRA picture of exactly the camera's size to packed BGR (the
// alpha left out, the buffer's own strides honoured) and sends it. Pictures
// of another format or size, and buffers that can't be mapped, are skipped.
// Streaming thread; allocates nothing once the first frame is converted.
void sendCameraFrame(VirtualCameraFeed& feed, GstCaps* caps, GstBuffer* buffer);

}  // namespace tolvan
