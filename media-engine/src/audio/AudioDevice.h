// The machine's sound devices as GStreamer's device monitor lists them, and
// the lookup of the device that an audio source or an audio output names.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace tolvan {

// One listed device. Copies share the device handle, each holding its own
// reference; a null handle is allowed.
struct AudioDevice {
  AudioDevice() = default;
  AudioDevice(const AudioDevice& other);
  AudioDevice(AudioDevice&& other) noexcept;
  AudioDevice& operator=(const AudioDevice& other);
  AudioDevice& operator=(AudioDevice&& other) noexcept;
  ~AudioDevice();

  // {"id", "name", "api", "channels"}; the handle is not shown.
  Json toJson() const;

  std::string id;    // "device.id", else "device.path", else the name
  std::string name;  // the display name, else "Audio input" / "Audio output"
  std::string api;   // "device.api"; empty when the device has none
  int channels = 0;  // the largest channel count its caps offer; 0 without caps
  GstDevice* device = nullptr;  // reference held
};

using AudioDeviceList = std::vector<AudioDevice>;

// Ask the device providers on the calling thread (gst/DeviceListing.h). The engine calls these
// only from the device-scan thread, through the asynchronous forms.
AudioDeviceList listAudioInputs();
// Without the system's default-device entries.
AudioDeviceList listAudioOutputs();

// Make the list on the device-scan thread and hand it to `done` on the main
// loop. `done` must be set; a caller that may be gone by then captures its
// own weak reference.
void listAudioInputsAsync(std::function<void(AudioDeviceList)> done);
void listAudioOutputsAsync(std::function<void(AudioDeviceList)> done);

// A non-empty id must match exactly; otherwise the name is matched as given
// or without its "Default - " / "Communications - " prefixes and trailing
// " (xxxx:xxxx)" code. The result points into `devices`; null with `error`
// set when nothing or more than one device matches.
const AudioDevice* findAudioDevice(const AudioDeviceList& devices, const std::string& id,
                                   const std::string& name, std::string& error);

}  // namespace tolvan
