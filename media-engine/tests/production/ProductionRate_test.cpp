// Preview's rate control fed statistics records by hand, on a clock the
// test moves: when Preview is eased and restored, how long a restore waits,
// and what a full-rate consumer of Preview does to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kSecondNs = 1'000'000'000;

// An engine without a production pipeline, whose steady time and
// statistics seconds the test hands in.
struct RateEngine {
  RateEngine() {
    ProductionClock clock;
    clock.steadyNs = [this] { return nowNs; };
    engine = std::make_unique<ProductionEngine>(
        test::gstreamer(), surfaces, [](const char*, Json) {},
        [](const std::string&) { return ManagedPipeline::Callbacks{}; },
        RenderingCheck::settled({false, "GL renders on a test card"}), std::move(clock));
  }

  // One statistics collection with Program at `fps`, a second after the
  // last; returns the record as extended.
  Json second(double fps) {
    nowNs += kSecondNs;
    playingMs += 1000;
    Json record = {{"points", {{"program", {{"fps", fps}}}, {"preview", {{"fps", 30.0}}}}},
                   {"playingMs", playingMs}};
    engine->watchProgramRate(record, 1.0);
    return record;
  }
  void seconds(int count, double fps) {
    for (int i = 0; i < count; ++i) second(fps);
  }

  int64_t nowNs = 1000 * kSecondNs;
  int64_t playingMs = 4000;  // the first second() is the first judged one
  VideoSurfaceManager surfaces;
  std::unique_ptr<ProductionEngine> engine;
};

TEST(ProductionRate, OnlyPreviewsRateIsWrittenBeforeFiveSecondsOfPlaying) {
  RateEngine r;
  r.playingMs = 0;
  for (int i = 0; i < 4; ++i) {
    const Json record = r.second(10.0);
    EXPECT_EQ(record["previewFps"], 30.0);
  }
  EXPECT_EQ(r.engine->previewDivisor(), 1);
  EXPECT_FALSE(r.engine->slowdownLog().current()) << "not judged yet";

  // Without Program's measure point nothing is judged either.
  for (int i = 0; i < 5; ++i) {
    r.nowNs += kSecondNs;
    Json record = {{"playingMs", 60000}, {"points", {{"preview", {{"fps", 30.0}}}}}};
    r.engine->watchProgramRate(record, 1.0);
    EXPECT_EQ(record, (Json{{"playingMs", 60000},
                            {"points", {{"preview", {{"fps", 30.0}}}}},
                            {"previewFps", 30.0}}));
  }
  EXPECT_EQ(r.engine->previewDivisor(), 1);
  EXPECT_FALSE(r.engine->slowdownLog().current());

  r.second(10.0);
  EXPECT_TRUE(r.engine->slowdownLog().current()) << "judged from five seconds of playing on";
}

TEST(ProductionRate, ASlowProgramHalvesThenQuartersPreviewAndNoFurther) {
  test::StderrCapture stderrText;
  RateEngine r;
  r.seconds(2, 20.0);
  EXPECT_EQ(r.engine->previewDivisor(), 1);
  EXPECT_EQ(r.second(20.0)["previewFps"], 30.0) << "written before the divisor rose";
  EXPECT_EQ(r.engine->previewDivisor(), 2);
  EXPECT_EQ(r.second(20.0)["previewFps"], 15.0);
  r.second(20.0);
  EXPECT_EQ(r.engine->previewDivisor(), 2);
  EXPECT_EQ(r.second(20.0)["previewFps"], 15.0);
  EXPECT_EQ(r.engine->previewDivisor(), 4);
  r.seconds(20, 5.0);
  EXPECT_EQ(r.engine->previewDivisor(), 4);
  EXPECT_EQ(r.second(5.0)["previewFps"], 7.5);
  const std::string text = stderrText.text();
  EXPECT_EQ(test::linesWithMessage(text, "Preview at 15 fps (Program at 20.0 of 30 fps)").size(),
            1u);
  EXPECT_EQ(test::linesWithMessage(text, "Preview at 7.5 fps (Program at 20.0 of 30 fps)").size(),
            1u);
}

TEST(ProductionRate, SteadySecondsRestorePreviewAndOnlyASlowOneResetsThem) {
  test::StderrCapture stderrText;
  RateEngine r;
  r.engine->setPreviewDivisor(2, "test");
  r.seconds(30, 30.0);
  r.second(20.0);  // slow: the count starts again
  r.seconds(59, 30.0);
  r.seconds(5, 28.0);  // between 0.9 and 0.97 of 30: neither counts nor resets
  EXPECT_EQ(r.engine->previewDivisor(), 2);
  r.second(29.1);  // 0.97 of 30
  EXPECT_EQ(r.engine->previewDivisor(), 1);
  EXPECT_EQ(test::linesWithMessage(stderrText.text(), "Preview at 30 fps (Program steady for 60 s)")
                .size(),
            1u);
}

TEST(ProductionRate, SlowingSoonAfterARestoreDoublesTheWaitUpToItsLimit) {
  RateEngine r;
  r.engine->setPreviewDivisor(2, "test");
  std::vector<int32_t> waits;
  for (int round = 0; round < 6; ++round) {
    const int32_t wait = r.engine->restoreAfterS();
    r.seconds(wait, 30.0);
    EXPECT_EQ(r.engine->previewDivisor(), 1) << "after " << wait << " steady seconds";
    r.seconds(7, 30.0);
    r.seconds(3, 20.0);  // slow again 10 s after the restore
    ASSERT_EQ(r.engine->previewDivisor(), 2);
    waits.push_back(r.engine->restoreAfterS());
  }
  EXPECT_EQ(waits, (std::vector<int32_t>{120, 240, 480, 960, 960, 960}));

  // A slowdown 30 s or more after a restore keeps the wait.
  r.seconds(960, 30.0);
  r.seconds(27, 30.0);
  r.seconds(3, 20.0);
  ASSERT_EQ(r.engine->previewDivisor(), 2);
  EXPECT_EQ(r.engine->restoreAfterS(), 960);

  // More than 960 s after the last restore a steady second brings back the
  // base.
  r.seconds(960, 30.0);
  ASSERT_EQ(r.engine->previewDivisor(), 1);
  r.seconds(960, 30.0);
  EXPECT_EQ(r.engine->restoreAfterS(), 960);
  r.second(30.0);
  EXPECT_EQ(r.engine->restoreAfterS(), 60);
}

TEST(ProductionRate, TheTestRestoreTimeIsClampedToOneSecondTo960) {
  struct Case {
    const char* value;
    int32_t restoreAfterS;
  } cases[] = {{"0", 1}, {"1", 1}, {"2", 2}, {"45", 45}, {"5000", 960}, {"-3", 1}, {nullptr, 60}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("TOLVAN_ENGINE_TEST_PREVIEW_RESTORE_S", c.value, 1);
    } else {
      unsetenv("TOLVAN_ENGINE_TEST_PREVIEW_RESTORE_S");
    }
    RateEngine r;
    EXPECT_EQ(r.engine->restoreAfterS(), c.restoreAfterS) << (c.value ? c.value : "unset");
  }
  unsetenv("TOLVAN_ENGINE_TEST_PREVIEW_RESTORE_S");
}

TEST(ProductionRate, AFullRateConsumerOfPreviewRestoresAndHoldsItsFullRate) {
  test::StderrCapture stderrText;
  RateEngine r;
  r.seconds(6, 20.0);
  ASSERT_EQ(r.engine->previewDivisor(), 4);

  const int lowRate = r.engine->previewTap()->subscribe([](GstBuffer*, GstCaps*, uint64_t) {}, true);
  EXPECT_FALSE(pumpUntil([&] { return r.engine->previewDivisor() == 1; },
                         std::chrono::milliseconds(300)))
      << "a low-rate consumer takes Preview as it is";

  const int fullRate =
      r.engine->previewTap()->subscribe([](GstBuffer*, GstCaps*, uint64_t) {}, false);
  EXPECT_TRUE(pumpUntil([&] { return r.engine->previewDivisor() == 1; }));
  r.seconds(10, 20.0);
  EXPECT_EQ(r.engine->previewDivisor(), 1) << "never eased while it takes Preview";

  r.engine->previewTap()->unsubscribe(fullRate);
  r.seconds(3, 20.0);
  EXPECT_EQ(r.engine->previewDivisor(), 2);
  r.engine->previewTap()->unsubscribe(lowRate);
  EXPECT_EQ(test::linesWithMessage(stderrText.text(),
                                   "Preview at 30 fps (a recording or output uses Preview)")
                .size(),
            1u);
}

}  // namespace
}  // namespace tolvan
