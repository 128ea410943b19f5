/*
 * Turns the devices that GStreamer's providers list into AudioDevice records and picks one of them
 * by id or name. Inputs and outputs share listAudioDevices, which fills the name, api, id and
 * channel count and takes a reference on the handle for each record. The asynchronous forms run
 * that listing on the device-scan thread and move the finished list to the main loop, so the list
 * has one owner at a time. The copy and move members keep the reference count right as records
 * travel through vectors and closures. The lookup works on a list already made and returns a
 * pointer into it, which lasts only as long as that list stays unchanged.
 */
#include "audio/AudioDevice.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/DeviceScanThread.h"
#include "core/Log.h"
#include "core/MainLoop.h"
#include "gst/DeviceListing.h"

namespace tolvan {
namespace {

// A fresh copy of the device's properties per read; empty when it has none.
std::string stringProperty(GstDevice* device, const char* field) {
  GstStructure* props = gst_device_get_properties(device);
  if (!props) return {};
  const gchar* value = gst_structure_get_string(props, field);
  std::string out = value ? value : "";
  gst_structure_free(props);
  return out;
}

// A device without properties, or without a boolean "device.default", counts as not default, so it
// stays in a list that skips defaults.
bool isDefaultDevice(GstDevice* device) {
  GstStructure* props = gst_device_get_properties(device);
  if (!props) return false;
  gboolean isDefault = FALSE;
  const bool present = gst_structure_get_boolean(props, "device.default", &isDefault);
  gst_structure_free(props);
  return present && isDefault;
}

// Takes the maximum over all caps structures: one with channels=2 and another with the range [1,
// 8] give 8. A "channels" field that is absent or of another type, such as a list of values, is
// passed over.
int largestChannelCount(GstDevice* device) {
  GstCaps* caps = gst_device_get_caps(device);
  if (!caps) return 0;
  int largest = 0;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, i), "channels");
    if (!value) continue;
    if (G_VALUE_HOLDS_INT(value)) {
      largest = std::max(largest, g_value_get_int(value));
    } else if (GST_VALUE_HOLDS_INT_RANGE(value)) {
      largest = std::max(largest, gst_value_get_int_range_max(value));
    }
  }
  gst_caps_unref(caps);
  return largest;
}

AudioDeviceList listAudioDevices(const char* deviceClass, const char* fallbackName,
                                 bool skipDefaults) {
  AudioDeviceList out;
  for (GstDevice* device : listDevices({deviceClass})) {
    if (skipDefaults && isDefaultDevice(device)) continue;
    AudioDevice record;
    gchar* displayName = gst_device_get_display_name(device);
    record.name = (displayName && *displayName) ? displayName : fallbackName;
    g_free(displayName);
    record.api = stringProperty(device, "device.api");
    record.id = stringProperty(device, "device.id");
    // The id falls back from "device.id" to the path and then to the name, which is never empty
    // here because of fallbackName. That matters to findAudioDevice, which reads an empty id as a
    // request to match by name.
    if (record.id.empty()) record.id = stringProperty(device, "device.path");
    if (record.id.empty()) record.id = record.name;
    record.channels = largestChannelCount(device);
    record.device = GST_DEVICE(gst_object_ref(device));
    out.push_back(std::move(record));
  }

  log::debug(Subsystem::AUDIO, "Found " + std::to_string(out.size()) + " " + deviceClass +
                                   " devices");
  return out;
}

// `list` runs on the scan thread and `done` on the main loop. The list sits behind a shared
// pointer so that the posted closure can be copied without copying the devices; `done` then moves
// it out, which is right only because the closure runs once.
void listAsync(AudioDeviceList (*list)(), std::function<void(AudioDeviceList)> done) {
  runOnDeviceScanThread([list, done = std::move(done)]() mutable {
    auto devices = std::make_shared<AudioDeviceList>(list());
    postToMainLoop([done = std::move(done), devices]() { done(std::move(*devices)); });
  });
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// "Default - Mic (0d8c:0014)" → "Mic": the prefixes that system device names
// carry, then a trailing bracketed vendor:product code.
std::string normalisedName(std::string name) {
  static const std::string kDefault = "Default - ";
  static const std::string kCommunications = "Communications - ";
  if (startsWith(name, kDefault)) name.erase(0, kDefault.size());
  if (startsWith(name, kCommunications)) name.erase(0, kCommunications.size());
  // The code " (0d8c:0014)" is exactly 12 characters, so it must begin 12 from the end, with the
  // colon 6 further on. "Mic (USB)" fails the length test and keeps its brackets.
  const std::size_t open = name.rfind(" (");
  if (open != std::string::npos && name.size() >= 12 && open == name.size() - 12 &&
      name.back() == ')' && name[open + 6] == ':') {
    name.erase(open);
  }
  return name;
}

}  // namespace

AudioDevice::AudioDevice(const AudioDevice& other)
    : id(other.id),
      name(other.name),
      api(other.api),
      channels(other.channels),
      device(other.device ? GST_DEVICE(gst_object_ref(other.device)) : nullptr) {}

AudioDevice::AudioDevice(AudioDevice&& other) noexcept
    : id(std::move(other.id)),
      name(std::move(other.name)),
      api(std::move(other.api)),
      channels(other.channels),
      device(std::exchange(other.device, nullptr)) {}

// The old handle is released before the new one is referenced. That holds even when both records
// share one device, because `other` still has its own reference; self-assignment has no such
// second reference and so returns first.
AudioDevice& AudioDevice::operator=(const AudioDevice& other) {
  if (this == &other) return *this;
  if (device) gst_object_unref(device);
  id = other.id;
  name = other.name;
  api = other.api;
  channels = other.channels;
  device = other.device ? GST_DEVICE(gst_object_ref(other.device)) : nullptr;
  return *this;
}

AudioDevice& AudioDevice::operator=(AudioDevice&& other) noexcept {
  if (this == &other) return *this;
  if (device) gst_object_unref(device);
  id = std::move(other.id);
  name = std::move(other.name);
  api = std::move(other.api);
  channels = other.channels;
  // The source is left with a null handle, so its destructor does not release the reference that
  // moved here.
  device = std::exchange(other.device, nullptr);
  return *this;
}

AudioDevice::~AudioDevice() {
  if (device) gst_object_unref(device);
}

Json AudioDevice::toJson() const {
  return Json{{"id", id}, {"name", name}, {"api", api}, {"channels", channels}};
}

AudioDeviceList listAudioInputs() { return listAudioDevices("Audio/Source", "Audio input", false); }

AudioDeviceList listAudioOutputs() {
  return listAudioDevices("Audio/Sink", "Audio output", true);
}

void listAudioInputsAsync(std::function<void(AudioDeviceList)> done) {
  listAsync(&listAudioInputs, std::move(done));
}

void listAudioOutputsAsync(std::function<void(AudioDeviceList)> done) {
  listAsync(&listAudioOutputs, std::move(done));
}

const AudioDevice* findAudioDevice(const AudioDeviceList& devices, const std::string& id,
                                   const std::string& name, std::string& error) {
  // A given id that is not listed is an error even if the name would match: another device of the
  // same name is not opened in its place.
  if (!id.empty()) {
    for (const AudioDevice& device : devices) {
      if (device.id == id) return &device;
    }
    error = "No audio input with id " + id;
    return nullptr;
  }
  const std::string wanted = normalisedName(name);
  const AudioDevice* found = nullptr;
  std::size_t matches = 0;
  for (const AudioDevice& device : devices) {
    // Each device counts once even when both spellings match. With two devices called "Mic" the
    // count is 2 and the lookup fails rather than taking the first.
    if (device.name == name || device.name == wanted) {
      if (!found) found = &device;
      ++matches;
    }
  }
  if (matches == 1) return found;
  if (matches > 1) {
    error = std::to_string(matches) + " audio inputs are named \"" + wanted +
            "\" \u2014 can't tell which one to open";
  } else {
    error = "The media engine can't see an audio input named \"" + name + "\"";
  }
  return nullptr;
}

}  // namespace tolvan
