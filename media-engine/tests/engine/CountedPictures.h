// The counted clip's pictures as an input's JPEG frame surface sent them to
// a test listener: when each was handed over (on the monotonic clock, which
// this process reads as its steady clock) and the frame number it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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

// The pictures of the listener's first connection as they come, each
// decoded once. Decoding the whole listing on every poll cost a test more
// with every picture (a 40 s loop's poll decoded over a thousand JPEGs),
// processors the engines beside it were short of.
class CountedPictureReader {
 public:
  explicit CountedPictureReader(const TestListener& listener) : listener_(listener) {}

  // Every picture so far, in the order sent; `unreadable` counts those
  // that tell no number.
  const std::vector<CountedPicture>& read(int& unreadable) {
    const std::string more = listener_.receivedFrom(0, offset_);
    size_t at = 0;
    if (!pastToken_) {
      const size_t newline = more.find('\n');
      if (newline == std::string::npos) {
        unreadable = unreadable_;
        return pictures_;
      }
      pastToken_ = true;
      at = newline + 1;
    }
    // A record: a 4-byte length, an 8-byte clock time, the JPEG
    // (FrameRecords.h); one cut short waits for the rest.
    const std::vector<FrameRecord> records = recordsOf("\n" + more.substr(at));
    for (const FrameRecord& record : records) {
      at += 12 + record.jpeg.size();
      const std::optional<int> number = countedFrameNumber(JpegPicture(record.jpeg));
      if (number) {
        pictures_.push_back({static_cast<int64_t>(record.time), *number});
      } else {
        ++unreadable_;
        unreadableAt_.push_back(static_cast<int64_t>(record.time));
      }
    }
    offset_ += at;
    unreadable = unreadable_;
    return pictures_;
  }
  // When each picture that told no number was handed over, as of the last
  // read.
  const std::vector<int64_t>& unreadableTimes() const { return unreadableAt_; }

 private:
  const TestListener& listener_;
  size_t offset_ = 0;
  bool pastToken_ = false;
  std::vector<CountedPicture> pictures_;
  int unreadable_ = 0;
  std::vector<int64_t> unreadableAt_;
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
