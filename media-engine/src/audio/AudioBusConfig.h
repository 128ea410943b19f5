// One aux bus of the mixer as the app configures it.
#pragma once

#include <string>

#include "core/Json.h"

namespace tolvan {

struct AudioBusConfig {
  // {"id", "name", "enabled", "gain", "muted"}
  Json toJson() const;

  std::string id;    // a valid bus id (AudioMixer::validBusId)
  std::string name;  // for display; may be empty
  bool enabled = false;
  double gain = 1.0;  // 0 to 2
  bool muted = false;
};

}  // namespace tolvan
