/*
 * Narrows the engine's capture listing to the devices whose type name starts with "TolvanTest".
 * Each call lists anew, so the result follows devices as they come and go.
 */
#include "support/ListedTestDevices.h"

#include <gtest/gtest.h>

#include "capture/CaptureRegistry.h"
#include "capture/DeviceProperties.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan::test {

std::vector<CaptureDevice> listedTestDevices() {
  std::vector<CaptureDevice> out;
  for (CaptureDevice& device : CaptureRegistry::list(gstreamer())) {
    if (device.device && capture::typeName(device.device).rfind("TolvanTest", 0) == 0) {
      out.push_back(std::move(device));
    }
  }
  return out;
}

CaptureDevice listedTestDevice(const std::string& backend) {
  for (CaptureDevice& device : listedTestDevices()) {
    if (device.backend == backend) return device;
  }
  // This failure does not stop the test: the caller goes on with a default-constructed device.
  ADD_FAILURE() << "no " << backend << " device is listed";
  return {};
}

}  // namespace tolvan::test
