// A virtual camera sender that opens, for the test executable that links it
// in place of the platform's (see tests/output/CMakeLists.txt): it keeps
// what it was sent and reports the use a test sets.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvan::test {

// Whether open() succeeds; true by default.
void setCameraOpens(bool opens);
// What connected() reports.
void setCameraInUse(bool inUse);
// Frames send() was given, and a copy of the last one.
uint64_t cameraFramesReceived();
std::vector<uint8_t> lastCameraFrame();

}  // namespace tolvan::test
