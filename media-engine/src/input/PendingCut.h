// A crop asked on the main loop, applied by the crop probe on the streaming
// thread at the next buffer.
#pragma once

#include <cstdint>
#include <mutex>

namespace tolvan {

struct PendingCut {
  std::mutex mutex;
  bool pending = false;  // guarded by mutex, as are the four counts
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
};

}  // namespace tolvan
