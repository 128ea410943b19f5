#include "audio/AudioMixer.h"

#include <algorithm>

namespace tolvan {

bool AudioMixer::validBusId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  if (id == "master" || id == "monitor") return false;
  // Byte-wise ASCII test: the locale must not widen what a bus id may be.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace tolvan
