// One listed capture device, and the lookup of the device a request names.
// A value type: copies share the GStreamer device handle, each holding its
// own reference. Records are snapshots of one listing; a holder looks its
// device up again in a later listing.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/CameraMode.h"
#include "core/Json.h"

namespace tolvan {

struct CaptureDevice {
  CaptureDevice() = default;
  CaptureDevice(const CaptureDevice& other) { *this = other; }
  CaptureDevice(CaptureDevice&& other) noexcept { *this = std::move(other); }
  CaptureDevice& operator=(const CaptureDevice& other) {
    if (this == &other) return *this;
    GstDevice* held = other.device ? GST_DEVICE(gst_object_ref(other.device)) : nullptr;
    copyFields(other);
    if (device) gst_object_unref(device);
    device = held;
    return *this;
  }
  CaptureDevice& operator=(CaptureDevice&& other) noexcept {
    if (this == &other) return *this;
    copyFields(other);
    if (device) gst_object_unref(device);
    device = other.device;
    other.device = nullptr;
    return *this;
  }
  ~CaptureDevice() {
    if (device) gst_object_unref(device);
  }

  // Every field but the handle; "selectedMode" is the default mode, null for
  // a card, which follows its signal.
  Json toJson() const;

  std::string id;
  std::string name;
  std::string backend;  // "platform", "decklink", "aja", "test"
  std::string api;
  std::string vendor;
  std::string model;
  std::string kind = "camera";  // or "card", which detects its input format itself
  std::vector<CameraMode> modes;
  bool formatDetection = false;
  int32_t embeddedAudioChannels = 0;
  std::string pairedAudioDevice;
  std::vector<std::string> connections;
  Json details = Json::object();
  GstDevice* device = nullptr;  // held; null for simulated devices

 private:
  void copyFields(const CaptureDevice& other) {
    id = other.id;
    name = other.name;
    backend = other.backend;
    api = other.api;
    vendor = other.vendor;
    model = other.model;
    kind = other.kind;
    modes = other.modes;
    formatDetection = other.formatDetection;
    embeddedAudioChannels = other.embeddedAudioChannels;
    pairedAudioDevice = other.pairedAudioDevice;
    connections = other.connections;
    details = other.details;
  }
};

// The app's browser layer labels devices "Name (1234:abcd)": the name before
// the last " (" when the text ends with ")", otherwise the text unchanged.
std::string stripChromiumSuffix(const std::string& name);

// The devices named `name`, with or without its browser suffix, in list order.
std::vector<const CaptureDevice*> captureDevicesNamed(const std::vector<CaptureDevice>& devices,
                                                      const std::string& name);

// By id first; with no device of that id (or no id), by name when one is
// given. Null with `error` set, for the user, when no single device answers.
const CaptureDevice* findCaptureDevice(const std::vector<CaptureDevice>& devices,
                                       const std::string& id, const std::string& name,
                                       std::string& error);

}  // namespace tolvan
