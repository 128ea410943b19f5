// Shared graphics taken straight from the graphics card. Not offered on this
// platform: a shared-graphic input always reads the frames file, and these
// operations are fixed answers, so that every caller uses one interface.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Json.h"

namespace tolvan {

// One graphic on the graphics card to take, as the app names it.
struct GpuFrameTicket {
  uint64_t sequence = 0;
  uint32_t pid = 0;
  uint64_t handle = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t producerUs = -1;  // -1: not given
  uint64_t arrivalNs = 0;   // the system clock when the request came
};

struct GpuFrameResult {
  bool taken = false;
  std::string reason;
  bool fallback = false;  // the app may send the graphic through the frames file instead
};

class GpuFrameSource {
 public:
  static constexpr const char* kUnsupported =
      "Graphics on the graphics card aren't supported on this platform";

  GpuFrameSource();
  ~GpuFrameSource();
  GpuFrameSource(const GpuFrameSource&) = delete;
  GpuFrameSource& operator=(const GpuFrameSource&) = delete;

  static bool supported();

  // Calls `done` once, before returning, on the caller's thread; keeps
  // neither the ticket nor the callback.
  void submit(const GpuFrameTicket& ticket, const std::function<void(const GpuFrameResult&)>& done);
  // The appsrc the graphics would be pushed into; nothing is pushed here.
  void attach(GstElement* appsrc);
  void detach();
  Json counters() const;

 private:
  struct Platform;
  std::unique_ptr<Platform> platform_;  // none on this platform
};

}  // namespace tolvan
