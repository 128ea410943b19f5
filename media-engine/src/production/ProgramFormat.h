// The size and rate of Program (and of Preview, which shares them).
#pragma once

#include <cstdint>

#include "core/Json.h"

namespace tolvan {

struct ProgramFormat {
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t fps = 30;

  // {"width", "height", "fps"}, all integers.
  Json toJson() const;
  bool operator==(const ProgramFormat&) const = default;
};

}  // namespace tolvan
