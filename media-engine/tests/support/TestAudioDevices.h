// A device provider that lives only inside test binaries: it lists the audio
// and video devices a test sets, so device listings can be tested on
// machines without sound or capture hardware. The engine never links it.
#pragma once

#include <string>
#include <vector>

namespace tolvan::test {

struct TestAudioDeviceSpec {
  std::string displayName;  // empty: the device has no display name
  std::string deviceClass = "Audio/Source";  // or "Video/Source", "Video/Sink", ...
  // A caps string; empty: the device has no caps, and a device monitor with
  // a class filter then skips it.
  std::string caps;
  std::string properties;   // a GstStructure string; empty: no properties
  // What the device's element is; empty: it creates none. A factory name
  // ("audiotestsrc" is made live), one element with properties
  // ("tolvantestcapturesrc device-path=/dev/video9"), or a chain made into a
  // bin with a ghost "src" pad ("videotestsrc is-live=true ! jpegenc").
  std::string element;
  // The GObject type name of the device, for backends that tell devices by
  // type ("TolvanTestDecklinkDevice"); empty: kTestAudioDeviceType. Every
  // type is a subtype of that one. Initialised here so that specs giving
  // only the five fields above need not name it.
  std::string typeName = {};
};

// The GObject type name of the provider's devices, so tests can tell them
// from devices of the machine's own providers.
inline constexpr const char* kTestAudioDeviceType = "TolvanTestAudioDevice";

// Idempotent; registers the provider and the test capture element
// (TestCaptureSource.h) with GStreamer (after gst_init).
void registerTestAudioDevices();
// Replaces the devices the provider lists from its next probe on.
void setTestAudioDevices(std::vector<TestAudioDeviceSpec> devices);

}  // namespace tolvan::test
