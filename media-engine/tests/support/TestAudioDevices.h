// A device provider that lives only inside test binaries: it lists the audio
// devices a test sets, so device listings can be tested on machines without
// sound hardware. The engine never links it.
#pragma once

#include <string>
#include <vector>

namespace tolvan::test {

struct TestAudioDeviceSpec {
  std::string displayName;  // empty: the device has no display name
  std::string deviceClass = "Audio/Source";
  std::string caps;         // a caps string; empty: the device has no caps
  std::string properties;   // a GstStructure string; empty: no properties
  // Factory of the element the device creates; empty: it creates none. An
  // "audiotestsrc" is made live.
  std::string element;
};

// The GObject type name of the provider's devices, so tests can tell them
// from devices of the machine's own providers.
inline constexpr const char* kTestAudioDeviceType = "TolvanTestAudioDevice";

// Idempotent; registers the provider with GStreamer (after gst_init).
void registerTestAudioDevices();
// Replaces the devices the provider lists from its next probe on.
void setTestAudioDevices(std::vector<TestAudioDeviceSpec> devices);

}  // namespace tolvan::test
