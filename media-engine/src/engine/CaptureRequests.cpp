// devices.listCameras, capture.listDevices and capture.listWindows. The two
// device listings answer from a device scan, which runs on the device-scan
// thread; a completion whose runtime has gone answers nothing.
#include "engine/EngineRuntime.h"

#include <memory>
#include <utility>

#include "capture/CaptureRegistry.h"
#include "capture/DesktopWindow.h"

namespace tolvan {
namespace {

// What the app offers as cameras: the platform's devices and the simulated
// test cameras, never a capture card.
bool isCamera(const CaptureDevice& device) {
  return device.backend == "platform" || (device.backend == "test" && device.kind != "card");
}

}  // namespace

void EngineRuntime::scanDevicesThen(std::function<void(CaptureRegistry::Scan)> completion) {
  CaptureRegistry::listAsync(
      gstreamer_, [alive = std::weak_ptr<bool>(alive_),
                   completion = std::move(completion)](CaptureRegistry::Scan scan) {
        const auto held = alive.lock();
        if (!held || !*held) return;
        completion(std::move(scan));
      });
}

void EngineRuntime::handleListCameras(const std::string& id, const std::string&, const Json&) {
  scanDevicesThen([this, id](CaptureRegistry::Scan scan) {
    Json cameras = Json::array();
    for (const CaptureDevice& device : scan.devices) {
      if (isCamera(device)) cameras.push_back(device.toJson());
    }
    respondOk(id, {{"cameras", std::move(cameras)}});
  });
}

void EngineRuntime::handleListCaptureDevices(const std::string& id, const std::string&,
                                             const Json&) {
  scanDevicesThen([this, id](CaptureRegistry::Scan scan) {
    Json devices = Json::array();
    for (const CaptureDevice& device : scan.devices) devices.push_back(device.toJson());
    respondOk(id, {{"devices", std::move(devices)}, {"backends", std::move(scan.backends)}});
  });
}

void EngineRuntime::handleListWindows(const std::string& id, const std::string&, const Json&) {
  Json windows = Json::array();
  for (const DesktopWindow& window : listDesktopWindows()) {
    windows.push_back({{"handle", std::to_string(window.handle)},
                       {"owner", window.owner ? Json(std::to_string(window.owner)) : Json(nullptr)},
                       {"processId", window.processId},
                       {"title", window.title},
                       {"className", window.className},
                       {"width", window.width},
                       {"height", window.height}});
  }
  respondOk(id, {{"windows", std::move(windows)}});
}

}  // namespace tolvan
