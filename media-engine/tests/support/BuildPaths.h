// Where this build put the engine and the test tree's helpers. A source the
// build generates holds them, not compile definitions: with the paths on
// every compile line, no test object of one clone matched another's, and
// ccache could serve none of them to a fresh clone.
#pragma once

namespace tolvan::test {

const char* engineBinaryPath();
// The test tree's build folder (test media, helper plug-ins, registry profiles).
const char* testBinaryDir();
const char* srtSenderPath();

}  // namespace tolvan::test
