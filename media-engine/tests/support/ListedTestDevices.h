// The capture devices of the test device provider (TestAudioDevices.h) as a
// capture listing gives them now, without the machine's own.
#pragma once

#include <string>
#include <vector>

#include "capture/CaptureDevice.h"

namespace tolvan::test {

std::vector<CaptureDevice> listedTestDevices();

// The first listed test device of that backend; fails the test when none.
CaptureDevice listedTestDevice(const std::string& backend);

}  // namespace tolvan::test
