/*
 * Runs a device listing from GStreamer's devices to the finished records. A listing collects the
 * video devices and audio names, gives each video device to at most one available backend, then
 * lets these backends turn their share into records, joined in backend order. The asynchronous
 * form does this on the device-scan thread and posts the result to the main loop. The backend list
 * is the state both threads share, and it isn't changed once made.
 */
#include "capture/CaptureRegistry.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "capture/AjaCaptureBackend.h"
#include "capture/DeckLinkCaptureBackend.h"
#include "capture/PlatformCaptureBackend.h"
#include "capture/TestCaptureBackend.h"
#include "core/DeviceScanThread.h"
#include "core/Log.h"
#include "core/MainLoop.h"
#include "gst/DeviceListing.h"

namespace tolvan {
namespace {

// Every video source and the audio sources' names, from one listing.
void scanDevices(DeviceScan& scan) {
  for (GstDevice* device : listDevices({"Video/Source", "Audio/Source"})) {
    // A device with both classes counts as video only, and its name is not added to the audio
    // names.
    if (gst_device_has_classes(device, "Video/Source")) {
      // The scan takes a reference of its own on each video device it keeps.
      scan.videoDevices.push_back(GST_DEVICE(gst_object_ref(device)));
    } else if (gst_device_has_classes(device, "Audio/Source")) {
      if (gchar* name = gst_device_get_display_name(device)) {
        scan.audioNames.emplace_back(name);
        g_free(name);
      }
    }
  }
}

int64_t millisecondsBetween(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

const std::vector<std::unique_ptr<CaptureBackend>>& CaptureRegistry::backends() {
  // Initialisation of a function-local static is thread-safe, so the scan thread and the main loop
  // may both make the first call. The environment is read just that once; changing the variable
  // later has no effect.
  static const std::vector<std::unique_ptr<CaptureBackend>> list = [] {
    std::vector<std::unique_ptr<CaptureBackend>> made;
    made.push_back(makePlatformCaptureBackend());
    made.push_back(makeDeckLinkCaptureBackend());
    made.push_back(makeAjaCaptureBackend());
    // The simulated test devices, only for a process run with exactly
    // TOLVAN_ENGINE_TEST_CAPTURE=1.
    const char* testCapture = std::getenv("TOLVAN_ENGINE_TEST_CAPTURE");
    if (testCapture && std::string_view(testCapture) == "1") {
      made.push_back(makeTestCaptureBackend());
    }
    return made;
  }();
  return list;
}

const CaptureBackend* CaptureRegistry::backend(std::string_view id) {
  for (const auto& backend : backends()) {
    if (backend->id() == id) return backend.get();
  }
  return nullptr;
}

std::vector<CaptureDevice> CaptureRegistry::list(const GStreamerRuntime& runtime) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  DeviceScan scan;
  scanDevices(scan);

  std::vector<const CaptureBackend*> kept;
  for (const auto& backend : backends()) {
    std::string reason;
    // The reason is dropped here; backendsJson asks again to report it.
    if (backend->available(runtime, reason)) kept.push_back(backend.get());
  }
  const CaptureBackend* platform = backend("platform");

  // The first other backend to claim a device owns it; the platform backend
  // (always available) takes every device no other claims.
  std::vector<std::vector<GstDevice*>> claimed(kept.size());
  for (GstDevice* device : scan.videoDevices) {
    // The value kept.size() stands for "no owner yet". With platform, DeckLink and AJA kept as 0,
    // 1 and 2, the owner starts at 3 and platform sets it to 0. If DeckLink claims the device it
    // becomes 1 and the loop ends without asking AJA; if neither claims it, it stays 0.
    std::size_t owner = kept.size();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] == platform) {
        if (owner == kept.size()) owner = i;
      } else if (kept[i]->claims(device)) {
        owner = i;
        break;
      }
    }
    if (owner < kept.size()) claimed[owner].push_back(device);
  }

  const auto t1 = Clock::now();
  std::vector<CaptureDevice> records;
  // A backend is asked even when it was given no device, because it may list devices of its own.
  // Index i must mean the same backend in kept and claimed.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (CaptureDevice& record : kept[i]->enumerate(runtime, claimed[i], scan)) {
      // Moving hands over the record's GStreamer reference instead of taking another.
      records.push_back(std::move(record));
    }
  }
  const auto t2 = Clock::now();

  const std::string line = "Found " + std::to_string(records.size()) + " capture devices (" +
                           std::to_string(scan.videoDevices.size()) +
                           " video devices scanned in " + std::to_string(millisecondsBetween(t0, t1)) +
                           " ms, read in " + std::to_string(millisecondsBetween(t1, t2)) + " ms)";
  // The whole listing counts: 700 ms of scanning and 400 ms of reading make 1100 ms and log at
  // INFO, though neither part passes a second. Exactly one second still logs at DEBUG.
  log::write(t2 - t0 > std::chrono::seconds(1) ? LogLevel::INFO : LogLevel::DEBUG,
             Subsystem::INPUT, line);
  return records;
}

void CaptureRegistry::listAsync(const GStreamerRuntime& runtime,
                                std::function<void(Scan)> callback) {
  runOnDeviceScanThread([&runtime, callback = std::move(callback)] {
    // Held by shared pointer so that copying the posted function copies no records, and the
    // callback can still receive the scan by move.
    auto scan = std::make_shared<Scan>();
    scan->devices = list(runtime);
    scan->backends = backendsJson(runtime);
    postToMainLoop([callback, scan] { callback(std::move(*scan)); });
  });
}

void CaptureRegistry::finishScans(std::chrono::milliseconds timeout) {
  finishDeviceScans(timeout);
}

Json CaptureRegistry::backendsJson(const GStreamerRuntime& runtime) {
  Json out = Json::array();
  for (const auto& backend : backends()) {
    std::string reason;
    // The reason is passed on only when the backend is unavailable; otherwise the field is null,
    // whatever the call left in the string.
    const bool available = backend->available(runtime, reason);
    out.push_back({{"id", backend->id()},
                   {"available", available},
                   {"reason", available ? Json(nullptr) : Json(reason)}});
  }
  return out;
}

}  // namespace tolvan
