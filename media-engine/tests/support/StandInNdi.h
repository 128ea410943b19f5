// Stand-ins registered under the NDI plug-in's element names, so NDI output
// chains run on machines without NDI:
//   "ndisink"          a sink that swallows everything, with a string
//                      "ndi-name" and base-sink "sync"
//   "ndisinkcombiner"  an always "video" pad passed through to "src", and an
//                      "audio" request pad whose buffers it counts and drops
// Only test binaries link this.
#pragma once

#include <cstdint>

namespace tolvan::test {

// Idempotent; registers both elements with GStreamer (after gst_init).
void registerStandInNdi();

// Sound buffers every stand-in combiner has received so far.
uint64_t standInNdiAudioBuffers();

}  // namespace tolvan::test
