// The counted clip's pictures as an input's JPEG frame surface sent them to
// a test listener: when each was handed over (on the monotonic clock, which
// this process reads as its steady clock) and the frame number it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/FrameEngine.h"
#include "support/CountedFrames.h"
#include "support/JpegPicture.h"
#include "support/TestListener.h"

namespace tolvan::test {

inline int64_t steadyNsOf(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

inline int64_t steadyNsNow() { return steadyNsOf(std::chrono::steady_clock::now()); }

// What a counted picture numbered `number` reads as mirrored left to right
// (its bits reversed), upside down (inverted) and turned half round (both).
inline int mirroredReading(int number) {
  int reversed = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (number & (1 << bit)) reversed |= 1 << (7 - bit);
  }
  return reversed;
}
inline int upsideDownReading(int number) { return ~number & 0xff; }
inline int turnedReading(int number) { return upsideDownReading(mirroredReading(number)); }

struct CountedPicture {
  int64_t atNs = 0;
  int number = 0;
};

// Every picture of the listener's first connection, in the order sent;
// `unreadable` counts those that tell no number.
inline std::vector<CountedPicture> countedPicturesOf(const TestListener& listener,
                                                     int& unreadable) {
  std::vector<CountedPicture> pictures;
  unreadable = 0;
  for (const FrameRecord& record : recordsOf(listener.received(0))) {
    const std::optional<int> number = countedFrameNumber(JpegPicture(record.jpeg));
    if (!number) {
      ++unreadable;
      continue;
    }
    pictures.push_back({static_cast<int64_t>(record.time), *number});
  }
  return pictures;
}

}  // namespace tolvan::test
