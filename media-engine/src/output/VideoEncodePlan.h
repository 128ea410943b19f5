// The candidate video encoders of a recording or stream, best first, and the
// small lookups a recording is validated and built with. The recorder builds
// its graph with the first plan and falls over to the next when one fails.
// Everything here keeps no state and runs on the main loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capabilities/EncoderCatalogue.h"
#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "output/RecordingSpec.h"

namespace tolvan {

class GStreamerRuntime;

// Read each time plans are made: for a live stream, the H.264 profile asked of
// hardware encoders in place of "high"; "default" asks for none.
inline constexpr const char* kStreamProfileVariable = "TOLVAN_ENGINE_STREAM_PROFILE";

struct VideoEncodePlan {
  EncoderInfo encoderInfo;
  // Takes the composed frames in GPU memory, with no download.
  bool gpuDirect = false;
  // Asked of the encoder through a caps filter; empty: none asked.
  std::string profile;

  // {"element", "api", "hardware", "gpuDirect", "profile"}; "profile" is null
  // when empty.
  Json toJson() const;
};

// The plans for `spec` from a catalogue snapshot (in catalogue order), for an
// output of `width` x `height` composed on `backend` (null: none). Per
// encoder: GPU-direct with profile, GPU-direct without, system memory with
// profile, system memory without. Empty when no encoder fits. Needs an
// initialised GStreamer for the profile check (without one, no profile).
std::vector<VideoEncodePlan> planVideoEncoding(const std::vector<EncoderInfo>& encoders,
                                               const RecordingSpec& spec,
                                               const CompositionBackend* backend, int32_t width,
                                               int32_t height);

// The one plan of raw video handed to an encoder outside the engine.
VideoEncodePlan externalEncoderPlan();

// The first AAC encoder the registry has, in order of preference; null when
// there is none.
const char* aacEncoderElement(const GStreamerRuntime& runtime);

// The muxer of a container ("mp4", "mov", "mkv", "avi", "flv"; exact case);
// null for any other.
const char* muxerElement(const std::string& container);

}  // namespace tolvan
