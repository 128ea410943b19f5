/*
 * Writes a device record as JSON and finds the record that a request means. A lookup tries the id
 * first and turns to the name only when no id matches; findCaptureDevice hands that second step to
 * captureDevicesNamed and accepts its answer only when exactly one record comes back. The results
 * are pointers into the caller's vector, so they stay valid only while that vector lives and isn't
 * changed.
 */
#include "capture/CaptureDevice.h"

namespace tolvan {

Json CaptureDevice::toJson() const {
  Json modesJson = Json::array();
  for (const CameraMode& mode : modes) modesJson.push_back(mode.toJson());
  Json selected = nullptr;
  if (kind != "card") {
    // With no modes there is no best one, so the field stays null here too.
    if (const auto best = bestCameraMode(modes)) selected = best->toJson();
  }
  auto orNull = [](const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); };
  return Json{{"id", id},
              {"name", name},
              {"backend", backend},
              {"api", api},
              {"vendor", orNull(vendor)},
              {"model", orNull(model)},
              {"kind", kind},
              {"modes", std::move(modesJson)},
              {"selectedMode", std::move(selected)},
              {"formatDetection", formatDetection},
              {"embeddedAudio", embeddedAudioChannels >= 1
                                    ? Json{{"channels", embeddedAudioChannels}}
                                    : Json(nullptr)},
              {"pairedAudioDevice", orNull(pairedAudioDevice)},
              {"connections", connections},
              {"details", details}};
}

std::string stripChromiumSuffix(const std::string& name) {
  if (name.empty() || name.back() != ')') return name;
  // The last " (" is searched, so "Cam (HD) (1234:abcd)" gives "Cam (HD)". A plain "Cam (HD)" is
  // cut to "Cam" as well, which is why captureDevicesNamed also compares the full text.
  const std::size_t open = name.rfind(" (");
  return open == std::string::npos ? name : name.substr(0, open);
}

std::vector<const CaptureDevice*> captureDevicesNamed(const std::vector<CaptureDevice>& devices,
                                                      const std::string& name) {
  const std::string stripped = stripChromiumSuffix(name);
  std::vector<const CaptureDevice*> named;
  for (const CaptureDevice& device : devices) {
    if (device.name == name || device.name == stripped) named.push_back(&device);
  }
  return named;
}

const CaptureDevice* findCaptureDevice(const std::vector<CaptureDevice>& devices,
                                       const std::string& id, const std::string& name,
                                       std::string& error) {
  if (!id.empty()) {
    for (const CaptureDevice& device : devices) {
      if (device.id == id) return &device;
    }
    // An unknown id is final only without a name; with one, the search goes on below, so a device
    // listed under a new id can still be found.
    if (name.empty()) {
      error = "No capture device with id " + id;
      return nullptr;
    }
  }
  const auto named = captureDevicesNamed(devices, name);
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    error = "The media engine can't see a camera named \"" + name + "\"";
  } else {
    error = std::to_string(named.size()) + " cameras are named \"" + stripChromiumSuffix(name) +
            "\" \u2014 can't tell which one to open. Set the camera up again in Add Input, "
            "where each one is listed separately";
  }
  return nullptr;
}

}  // namespace tolvan
