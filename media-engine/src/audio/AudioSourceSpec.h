// What one audio source of the mixer captures.
#pragma once

#include <string>

#include "audio/AudioDevice.h"
#include "core/Json.h"

namespace tolvan {

struct AudioSourceSpec {
  enum class Kind : int { device = 0, testTone = 1, input = 2, system = 3 };

  // The "device" value of the mixer's source events, descriptions and the
  // answer to "audio.addSource".
  Json deviceJson() const;

  Kind kind = Kind::device;
  AudioDevice device;         // kind device; copies hold their own handle reference
  double frequency = 1000.0;  // test tone, Hz
  double volume = 0.5;        // test tone, 0 to 1
  int errorAfterBuffers = 0;  // test tone: fail after this many buffers; 0 never
  std::string inputId;        // kind input: the video input whose sound is meant
};

}  // namespace tolvan
