// How one source of the mixer is mixed: its gain, whether it reaches the
// program mix, mute and solo for the monitor mix, the video input it follows
// onto Program, and its sends to the program mix ("master") and the aux
// buses. Requests change these; the mixer's tick moves the pad volumes
// towards what they ask.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/Json.h"

namespace tolvan {

struct AudioSend {
  bool on = false;
  double level = 1.0;  // 0 to 2
};

struct AudioSourceControls {
  // The stored send for a bus, else the default: on for "master" only, at
  // level 1.
  AudioSend send(const std::string& busId) const;
  // {"gain", "includeInMix", "muted", "soloed", "followsInputId" (or null),
  // "sends": {bus id: {"on", "level"}}}
  Json toJson() const;

  double gain = 1.0;  // 0 to 2
  bool includeInMix = true;
  bool muted = false;   // kept out of the monitor mix
  bool soloed = false;  // alone in the monitor mix
  std::optional<std::string> followsInputId;
  std::map<std::string, AudioSend> sends;  // "master" or an aux bus id; at most 17
};

}  // namespace tolvan
