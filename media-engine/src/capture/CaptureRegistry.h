// The capture devices the engine can open. The registry owns the fixed list
// of capture backends, lists GStreamer's devices once per listing
// (gst/DeviceListing.h) for every video and audio source, hands each video device to the backend that
// claims it and joins the backends' records into one list. Listings run on
// the device-scan thread, one at a time, in the order asked; their results
// reach the main loop in that order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/CaptureBackend.h"
#include "capture/CaptureDevice.h"
#include "core/Json.h"

namespace tolvan {

class GStreamerRuntime;

class CaptureRegistry {
 public:
  // One listing: the devices of every available backend, and every backend
  // as {"id", "available", "reason"}.
  struct Scan {
    std::vector<CaptureDevice> devices;
    Json backends = Json::array();
  };

  // Platform, DeckLink, AJA and, with TOLVAN_ENGINE_TEST_CAPTURE=1 at the
  // first use, the test backend, in this order; made once, on first use, and
  // read-only after.
  static const std::vector<std::unique_ptr<CaptureBackend>>& backends();
  // Null when no backend has that id.
  static const CaptureBackend* backend(std::string_view id);

  // Blocking; runs on the device-scan thread.
  static std::vector<CaptureDevice> list(const GStreamerRuntime& runtime);
  // Returns at once; `callback` gets the scan on the main loop. The runtime
  // must outlive the scan; the callback guards its own owner's lifetime. A
  // scan dropped at shutdown never calls it.
  static void listAsync(const GStreamerRuntime& runtime, std::function<void(Scan)> callback);
  // Drops queued scans and waits up to `timeout` for a running one.
  static void finishScans(std::chrono::milliseconds timeout);

  static Json backendsJson(const GStreamerRuntime& runtime);
};

}  // namespace tolvan
