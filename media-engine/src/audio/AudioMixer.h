// The audio mixer: program mix, aux buses and monitor mix.
#pragma once

#include <string_view>

namespace tolvan {

class AudioMixer {
 public:
  // Whether a text can name an aux bus: 1 to 32 ASCII letters, digits, "_"
  // or "-", and not one of the fixed mixes "master" and "monitor". Says
  // nothing about whether such a bus exists.
  static bool validBusId(std::string_view id);
};

}  // namespace tolvan
