// Turns the timestamps an app gives its graphics (on a steady clock of its
// own) into the engine clock time at which each picture is due. The offset
// between the two clocks is learnt over the last 2 s and a margin covers the
// app's jitter, so pictures rendered at an even pace are shown at an even
// pace. Owned by one thread; all times are nanoseconds.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace tolvan {

class GraphicDueTimes {
 public:
  // The clock time at which the picture stamped `producerNs` is due, given
  // the clock's time now.
  uint64_t due(int64_t producerNs, uint64_t clockNowNs);

  void reset();
  // The producer time with the app's jitter taken out, once its pace is
  // known; remembers it as the last one.
  int64_t smooth(int64_t producerNs);

 private:
  std::deque<std::pair<int64_t, int64_t>> offsets_;  // (clock time, clock − smoothed)
  std::deque<int64_t> intervals_;                    // newest producer intervals, at most 31
  int64_t median_ = 0;
  bool hasLast_ = false;
  int64_t lastProducer_ = 0;
  int64_t lastSmoothed_ = 0;
  bool hasMargin_ = false;
  int64_t margin_ = 0;
  int64_t marginAt_ = 0;
};

}  // namespace tolvan
