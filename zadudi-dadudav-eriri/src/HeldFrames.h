// The frames the app holds: each one a mapping of a received surface that
// carries one use count, until `release` gives the count back and lets go of
// the mapping.
// One table for the process, across receivers; ids count up from 1 for the
// process's life. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvan {

// A surface mapped in this process (header first), with the header's
// figures as they were checked on receipt.
struct MappedSurface {
  uint8_t* mapping = nullptr;
  size_t length = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerRow = 0;
  // Unmaps when its last holder (a held frame, its connection's cache) lets go.
  std::shared_ptr<void> keep;
};

// Gives the surface's use count back to the engine.
void giveBack(const MappedSurface& surface);

struct Pixel {
  uint8_t b = 0, g = 0, r = 0, a = 0;
};

class HeldFrames {
 public:
  static HeldFrames& instance();

  // Holds the surface under the next id.
  double add(const MappedSurface& surface);
  // Takes the frame out; none when no frame has that id.
  std::optional<MappedSurface> take(double id);
  enum class Read { Ok, NoFrame, Outside };
  // Reads one pixel of a held frame; under the lock, so a frame released on
  // another thread is never read after it is unmapped.
  Read readPixel(double id, int64_t x, int64_t y, Pixel& pixel);
  size_t count();

 private:
  std::mutex mutex_;
  std::map<double, MappedSurface> frames_;
  double lastId_ = 0;
};

}  // namespace tolvan
