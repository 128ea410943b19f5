// Whether the transparent box of a free rotation is in the running chain,
// shared between the main loop and the streaming thread's relink probe.
#pragma once

#include <gst/gst.h>

#include <atomic>

namespace tolvan {

struct BoxRoute {
  std::atomic<bool> wanted{false};
  std::atomic<bool> linked{false};
  std::atomic<bool> switching{false};
  // Borrowed: they belong to the input's pipeline.
  GstElement* rotateCaps = nullptr;
  GstElement* rotateBox = nullptr;
  GstElement* rotateWindow = nullptr;
};

}  // namespace tolvan
