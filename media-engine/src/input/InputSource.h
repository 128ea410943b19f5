// What one video input captures: its kind and that kind's configuration.
#pragma once

#include <cstdint>

namespace tolvan {

struct InputSource {
  // 0 capture device, 1 test signal, 2 media file or still image, 3 shared
  // graphic, 4 screen, 5 NDI, 6 network (SRT), 7 mirror of another input.
  int32_t kind = 0;
};

}  // namespace tolvan
