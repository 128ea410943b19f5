// The slowdown reports: when they are written and their exact wording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "production/SlowdownLog.h"

namespace tolvan {
namespace {

using InputSecond = SlowdownLog::InputSecond;

// The defaults describe an input with no waits and no drops that is not on Program, so a test
// spells out just what it is about. rateBound is set because an input without it is not judged by
// its frame rate.
InputSecond input(const std::string& id, double fps, double nominalFps, double waitMs = 0,
                  uint64_t drops = 0, bool onProgram = false) {
  InputSecond second;
  second.id = id;
  second.label = id + " (testSignal)";
  second.fps = fps;
  second.nominalFps = nominalFps;
  second.longestWaitMs = waitMs;
  second.drops = drops;
  second.onProgram = onProgram;
  second.rateBound = true;
  return second;
}

// The callback captures this, so a Lines has to stay where it was made: a copy would go on writing
// into the first one's vector. log is built before lines, so the callback must not run during
// construction.
struct Lines {
  SlowdownLog log{0.9, [this](const std::string& line) { lines.push_back(line); }};
  std::vector<std::string> lines;
};

// One slow second is enough for the opening line. 24.3 is below 27, which is 0.9 of 30. cam3 keeps
// its full rate and is left out, and the null "gpu" adds nothing to the load sentence.
TEST(SlowdownLog, TheOpeningLineNamesTheInputsBehindTheDropsAndTheLoad) {
  Lines out;
  out.log.second(24.3, 30, {input("cam2", 12, 30, 250, 5, true), input("cam3", 30, 30)},
                 {{"cpuPercent", 85}, {"systemCpuPercent", 60}, {"gpu", nullptr}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "Program slowed: 24.3 of 30 fps. Behind: cam2 (testSignal) on Program gave 12 of "
            "its 30 fps, longest wait between frames 250 ms. Production had no room for 5 of "
            "the inputs' frames. Engine load: processor 85% (whole PC 60%).");
}

// The 65 slow seconds give four lines: at the first second, after 30 and 60, and at the end. The
// closing line counts 65 s, so the two good seconds after them add no time and don't pull the
// average up from 20.0.
TEST(SlowdownLog, ALongSlowdownIsReportedEveryThirtySecondsAndWhenItEnds) {
  Lines out;
  for (int i = 0; i < 65; ++i) out.log.second(20.0, 30, {}, nullptr);
  out.log.second(27.0, 30, {}, nullptr);  // 0.9 of nominal is not slow
  out.log.second(30.0, 30, {}, nullptr);
  const std::string same = "20.0 fps on average, lowest 20.0, of 30. No input fell behind in "
                           "that time, so composing Program was the slow part.";
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "Program slowed: 20.0 of 30 fps. No input fell behind, so composing Program "
                "was the slow part.",
                "Program still slow after 30 s: " + same,
                "Program still slow after 60 s: " + same,
                "Program back to its 30 fps after 65 s slow: " + same,
            }));
  // Once the closing line is written no slowdown may stay open, or the next slow second would
  // continue it and get no opening line.
  EXPECT_FALSE(out.log.current());
}

// An input far behind does not open a slowdown while Program holds its own rate, and a nominal
// rate of 0 gives nothing to be slow against. With none open, close() writes nothing.
TEST(SlowdownLog, NothingIsReportedWithoutASlowSecondOrANominalRate) {
  Lines out;
  out.log.second(27.0, 30, {input("a", 1, 30)}, nullptr);
  out.log.second(0.0, 0, {}, nullptr);
  out.log.close("stopped");
  EXPECT_TRUE(out.lines.empty());
  // The log stays usable after close(): 26.9 is just under the limit of 27 and opens a slowdown.
  out.log.second(26.9, 30, {}, nullptr);
  EXPECT_EQ(out.lines.size(), 1u);
}

// Program runs at 15 to 26 fps, each under 27, which averages 20.5. The camera runs at 10 to 21,
// averaging 15.5, printed as 16. Twelve seconds bring one drop each, and the processor peaks at 40
// + 11 = 51. The run is shorter than 30 s, so no interim line comes between opening and close.
TEST(SlowdownLog, CloseReportsTheOpenSlowdownWithItsReasonOnce) {
  Lines out;
  for (int i = 0; i < 12; ++i) {
    out.log.second(15.0 + i, 30, {input("cam", 10 + i, 30, 0, 1)}, {{"cpuPercent", 40 + i}});
  }
  out.log.close("program format changed: 1280x720@30");
  // The first close() ended the slowdown, so this one has nothing to report and the count stays at
  // two.
  out.log.close("again");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1],
            "Program slow for 12 s until program format changed: 1280x720@30: 20.5 fps on "
            "average, lowest 15.0, of 30. Behind: cam (testSignal) for 12 of 12 s, 16 of its "
            "30 fps on average, lowest 10. Production had no room for 12 of the inputs' "
            "frames. Engine load at most: processor 51%.");
}

// Time behind ranks before depth: b leads with two seconds although it gave two thirds of its
// rate. Among equals the share of the own rate decides, not the missing frames: e at 5 of 10 lacks
// 5 and still comes before d at 20 of 30, which lacks 10.
TEST(SlowdownLog, AtMostThreeInputsAreNamedLongestBehindFirst) {
  Lines out;
  // b is behind two seconds, the rest one; of those c (10 of 25) and e
  // (5 of 10) are furthest below their own rates; d and f are not named,
  // g is not behind.
  out.log.second(20, 30,
                 {input("b", 20, 30), input("c", 10, 25), input("d", 20, 30), input("e", 5, 10),
                  input("f", 24, 30), input("g", 27, 30)},
                 nullptr);
  out.log.second(20, 30, {input("b", 20, 30)}, nullptr);
  out.log.close("stop");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1],
            "Program slow for 2 s until stop: 20.0 fps on average, lowest 20.0, of 30. Behind: "
            "b (testSignal) for 2 of 2 s, 20 of its 30 fps on average, lowest 20; "
            "c (testSignal) for 1 of 2 s, 10 of its 25 fps on average, lowest 10; "
            "e (testSignal) for 1 of 2 s, 5 of its 10 fps on average, lowest 5; and 2 more.");
}

// Both inputs would count as behind by their 5000 ms waits, but one has no nominal rate and the
// other is not rate bound. Their drops are summed all the same, 7 + 2 = 9, and reported although
// no input is named.
TEST(SlowdownLog, AnInputWithoutANominalRateIsNeverBehindButItsDropsCount) {
  Lines out;
  InputSecond unknown = input("g", 0, 0, 5000, 7);
  InputSecond unbound = input("s", 1, 30, 5000, 2);
  unbound.rateBound = false;
  out.log.second(10, 30, {unknown, unbound}, nullptr);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "Program slowed: 10.0 of 30 fps. No input fell behind, so composing Program was "
            "the slow part. Production had no room for 9 of the inputs' frames.");
}

// A figure that is not a number is skipped. The whole-PC figure appears just as an addition to the
// processor's, so a "cpuPercent" given as text leaves both out. Of the graphics engines the
// busiest number is named; at 7 each, "a" wins over "b" although "b" is listed first.
TEST(SlowdownLog, TheLoadNamesWhatTheMetricsHold) {
  struct Case {
    Json metrics;
    std::string load;  // after the opening line's first sentences
  } cases[] = {
      {nullptr, ""},
      {Json::array(), ""},
      {{{"cpuPercent", "85"}, {"systemCpuPercent", 60}}, ""},
      {{{"cpuPercent", 84.5}}, " Engine load: processor 85%."},
      {{{"cpuPercent", 2.5}, {"systemCpuPercent", 0.4}},
       " Engine load: processor 3% (whole PC 0%)."},
      {{{"gpu", {{"render", 40.2}, {"video", "busy"}}}}, " Engine load: graphics card 40% (render)."},
      {{{"cpuPercent", 10}, {"gpu", {{"b", 7}, {"a", 7}, {"c", 6}}}},
       " Engine load: processor 10%, graphics card 7% (a)."},
      {{{"gpu", nullptr}, {"cpuPercent", 12}}, " Engine load: processor 12%."},
  };
  for (const Case& c : cases) {
    Lines out;
    out.log.second(20, 30, {}, c.metrics);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "Program slowed: 20.0 of 30 fps. No input fell behind, so composing "
                            "Program was the slow part." + c.load)
        << c.metrics.dump();
  }
}

// Each peak is kept on its own, and the graphics figure keeps the name of the engine that reached
// it: y at 30 replaces x at 10. The last second is lower and has no "gpu", which must neither
// reduce nor clear the peaks.
TEST(SlowdownLog, PeaksAreTheHighestOfTheSlowdown) {
  Lines out;
  out.log.second(20, 30, {}, {{"cpuPercent", 70}, {"gpu", {{"x", 10}}}});
  out.log.second(20, 30, {}, {{"cpuPercent", 90}, {"gpu", {{"y", 30}}}});
  out.log.second(20, 30, {}, {{"cpuPercent", 50}});
  out.log.close("stop");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_NE(out.lines[1].find(" Engine load at most: processor 90%, graphics card 30% (y)."),
            std::string::npos)
      << out.lines[1];
}

// At 30 and 25 fps the limit is 0.9 of the rate, and reaching it is enough: 27.0 and 22.5 are not
// behind. At 5 fps the margin is wider, as 3.1 still passes. A wait counts from three frame
// intervals on: 100 ms at 30, 120 at 25, 600 at 5. At 60 fps, 55 is above 54, so there the 100 ms
// wait decides.
TEST(SlowdownLog, AnInputIsBehindWellBelowItsRateOrAfterALongWait) {
  struct Case {
    double fps, nominal, waitMs;
    bool behind;
  } cases[] = {
      {26.9, 30, 0, true},    {27.0, 30, 0, false},  {30, 30, 99.9, false},
      {30, 30, 100, true},    {22.4, 25, 0, true},   {22.5, 25, 0, false},
      {25, 25, 119.9, false}, {25, 25, 120, true},   {3.0, 5, 0, true},
      {3.1, 5, 0, false},     {5, 5, 599, false},    {5, 5, 600, true},
      {0, 0, 10000, false},   {55, 60, 100, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlowdownLog::behind(input("a", c.fps, c.nominal, c.waitMs)), c.behind)
        << c.fps << " of " << c.nominal << ", wait " << c.waitMs;
  }
  // Neither 0 of 30 fps nor a wait of a full second matters once the input is not rate bound.
  InputSecond unbound = input("a", 0, 30, 1000);
  unbound.rateBound = false;
  EXPECT_FALSE(SlowdownLog::behind(unbound));
}

// 12.5 and 250.5 tell this rounding from rounding to even, which would print 12 and 250. b is
// named before a because 0.5 of 29.5 is the smaller share, whatever the order they came in.
TEST(SlowdownLog, OpeningFiguresAreRoundedHalvesAwayFromZero) {
  Lines out;
  out.log.second(20, 30, {input("a", 12.5, 30, 250.5), input("b", 0.5, 29.5)}, nullptr);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "Program slowed: 20.0 of 30 fps. Behind: b (testSignal) gave 1 of its 30 fps; "
            "a (testSignal) gave 13 of its 30 fps, longest wait between frames 251 ms.");
}

}  // namespace
}  // namespace tolvan
