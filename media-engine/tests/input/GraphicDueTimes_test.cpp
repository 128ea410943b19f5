#include "input/GraphicDueTimes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace tolvan {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Call {
  int64_t producerMs;
  int64_t clockMs;
  double dueMs;  // expected
  const char* why;
};

void runCalls(const std::vector<Call>& calls) {
  GraphicDueTimes times;
  for (const Call& call : calls) {
    const uint64_t due = times.due(call.producerMs * kMs, static_cast<uint64_t>(call.clockMs * kMs));
    EXPECT_EQ(due, static_cast<uint64_t>(std::llround(call.dueMs * kMs))) << call.why;
  }
}

TEST(GraphicDueTimes, FirstPictureAndEveryResetAreDueOneMillisecondAfterReading) {
  runCalls({
      {5000, 100, 101, "the first picture"},
      {5016, 116, 117, "the producer's pace matches the clock's: the offset stays"},
      {5016, 140, 141, "the same producer time again resets"},
      {5000, 160, 161, "a producer time going back resets"},
      {5016, 1276, 1277, "the offset jumping by 1.1 s resets"},
  });
}

TEST(GraphicDueTimes, AnOffsetChangeUnderOneSecondWidensTheMarginInstead) {
  runCalls({
      {0, 100, 101, "first"},
      // Offset 100 -> 600 ms: within the window [100, 600] the allowance is
      // 1.5 x the 16 ms interval, so the margin rises at once to 125 ms.
      {16, 616, 141, "a 500 ms later arrival keeps the earlier offset and adds 24 ms"},
  });
}

TEST(GraphicDueTimes, AFallingMarginSinksAtMostTwoMillisecondsASecondARisingOneAtOnce) {
  runCalls({
      {0, 100, 101, "margin 101 ms"},
      // 2.98 s later the old offset has left the 2 s window: the margin
      // would fall to 81 ms but sinks only 5.96 ms.
      {3000, 3080, 3095.04, "decayed to 95.04 ms"},
      // A later arrival raises it to 80 + 24 + 1 = 105 ms at once.
      {3016, 3200, 3121, "risen to 105 ms"},
  });
}

TEST(GraphicDueTimes, SmoothingFollowsTheMedianPaceOnceFiveIntervalsAreKnown) {
  struct Step {
    int64_t producerUs;
    int64_t smoothedUs;
    const char* why;
  };
  const std::vector<Step> steps = {
      {0, 0, "the first time is kept"},
      {16000, 16000, "one interval"},
      {33000, 33000, "two"},
      {48000, 48000, "three"},
      {64000, 64000, "four: still unchanged"},
      {81000, 80100, "five: the 16 ms slot, a tenth of the 1 ms drift kept"},
      {96000, 96090, "the next slot from the smoothed time"},
      {150000, 150000, "off the slot by more than 30% of a frame: the producer jumped"},
  };
  GraphicDueTimes times;
  for (const Step& step : steps) {
    EXPECT_EQ(times.smooth(step.producerUs * 1000), step.smoothedUs * 1000) << step.why;
  }
}

}  // namespace
}  // namespace tolvan
