// When boxes change branches: a re-cropped box leaves the branch that showed
// its rectangle frozen until the compositor draws the cutting branch's first
// fitting frame; late frames are shown after 400 ms, with one warning per
// input; a Preview switch keeps the old Preview until the new one is ready,
// 500 ms at most. Cutting branches are slowed down per frame by
// TOLVAN_ENGINE_TEST_CUT_DELAY_MS.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::Harness;
using test::pumpUntil;
using Clock = std::chrono::steady_clock;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr const char* kLate = "Input a: a box's frames didn't arrive as expected — shown as they are";

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

OverlayLayer full(const std::string& id, double cropLeft = 0.0) {
  OverlayLayer out;
  out.inputId = id;
  out.fit = "stretch";  // the box stays the whole picture however it is cropped
  out.crop.left = cropLeft;
  return out;
}

class CompositionTiming : public ::testing::Test {
 protected:
  void start(int cutDelayMs) {
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    setenv("TOLVAN_ENGINE_TEST_CUT_DELAY_MS", std::to_string(cutDelayMs).c_str(), 1);
    h = std::make_unique<Harness>();
    engine().configure({320, 180, 30});
    addLive("a");
    addLive("b");
  }
  void TearDown() override {
    h.reset();
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    unsetenv("TOLVAN_ENGINE_TEST_CUT_DELAY_MS");
  }
  ProductionEngine& engine() { return *h->engine; }
  std::vector<ProductionEngine::Branch>& branches(const std::string& id,
                                                  ProductionEngine::OutputIndex picture) {
    return engine().find(id)->branches[picture];
  }

  void addLive(const std::string& id) {
    std::string error;
    TestSignalConfig settings;
    settings.width = 320;
    settings.height = 180;
    ASSERT_TRUE(engine().addTestSignal(id, settings, std::nullopt, error)) << error;
    ASSERT_TRUE(pumpUntil([&] { return engine().find(id)->state == "live"; }));
  }

  // Starts with a shown whole on Preview and Program; its Program branches.
  std::vector<ProductionEngine::Branch>& startShowingA(int cutDelayMs) {
    start(cutDelayMs);
    showA(0.0);
    auto& program = branches("a", ProductionEngine::kProgram);
    EXPECT_TRUE(pumpUntil([&] { return program.size() == 1 && program[0].alpha == 1.0; }));
    return program;
  }

  // a whole on Preview, and on Program with its left `cropLeft` cut away.
  void showA(double cropLeft) {
    engine().setPreview("a", std::nullopt);
    engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{full("a", cropLeft)},
                        std::nullopt, std::nullopt);
  }

  std::unique_ptr<Harness> h;
};

TEST_F(CompositionTiming, ARecroppedBoxShowsTheFrozenPreviousBranchUntilItsCutIsDrawn) {
  test::LogCapture log;
  // A cut slow by most of a frame: its frames still come in time to be drawn.
  auto& program = startShowingA(25);
  ASSERT_FALSE(HasFailure());

  const Clock::time_point switched = Clock::now();
  showA(0.25);
  ASSERT_EQ(program.size(), 2u);
  EXPECT_TRUE(program[1].cutting);
  EXPECT_EQ(program[1].alpha, 0.0);
  EXPECT_EQ(program[0].alpha, 1.0);
  EXPECT_TRUE(program[0].holding) << "frozen on its last frame meanwhile";

  bool gap = false;
  ASSERT_TRUE(pumpUntil([&] {
    gap = gap || (program[0].alpha <= 0.0 && program[1].alpha <= 0.0);
    return program[1].alpha == 1.0;
  }));
  // The first frame leaves the cut after 25 ms.
  EXPECT_GE(msSince(switched), 25);
  EXPECT_FALSE(gap) << "the box was never empty";
  EXPECT_EQ(program[0].alpha, 0.0);
  EXPECT_FALSE(program[0].holding);
  EXPECT_EQ(log.count(LogLevel::WARNING, kLate), 0);
}

TEST_F(CompositionTiming, FramesThatNeverFitAreShownAfter400MsWithOneWarningPerInput) {
  test::LogCapture log;
  auto& program = startShowingA(0);
  ASSERT_FALSE(HasFailure());

  // The pipeline claims frames twice as wide as those it delivers, and has
  // no fit stage that would scale them to what it claims: no frame ever fits
  // what a cut expects.
  engine().find("a")->pipeline->fitCaps = nullptr;
  engine().find("a")->pipeline->outputWidth = 640;
  const Clock::time_point switched = Clock::now();
  showA(0.25);
  OverlayLayer corner = full("a");
  corner.x = corner.y = 0.5;
  corner.width = corner.height = 0.5;
  corner.crop.top = 0.2;
  engine().setOverlays({}, {corner}, {});
  ASSERT_TRUE(pumpUntil([&] {
    return program.size() == 3 && program[1].alpha == 1.0 && program[2].alpha == 1.0;
  }));
  EXPECT_TRUE(program[1].cutting && program[2].cutting);
  EXPECT_GE(msSince(switched), 400);
  EXPECT_EQ(program[0].alpha, 0.0);
  EXPECT_EQ(log.count(LogLevel::WARNING, kLate), 1) << "two late boxes, one warning";
}

TEST_F(CompositionTiming, APreviewSwitchKeepsTheOldPreviewUntilTheNewIsReady) {
  start(100);
  engine().setPreview("a", std::nullopt);
  auto& a = branches("a", ProductionEngine::kPreview);
  auto& b = branches("b", ProductionEngine::kPreview);
  ASSERT_TRUE(pumpUntil([&] { return a[0].alpha == 1.0; }));
  auto bShows = [&] {
    return std::any_of(b.begin(), b.end(), [](const auto& branch) { return branch.alpha > 0.0; });
  };

  // A box b's frames don't fit yet, a crop of its own: frames that already
  // fit would be shown at once.
  const Clock::time_point switched = Clock::now();
  engine().setPreview("b", std::vector<OverlayLayer>{full("b", 0.25)});
  EXPECT_TRUE(engine().previewHoldActive());
  EXPECT_EQ(a[0].alpha, 1.0);
  EXPECT_FALSE(bShows());
  bool gap = false;
  ASSERT_TRUE(pumpUntil([&] {
    gap = gap || (a[0].alpha <= 0.0 && !bShows());
    return !engine().previewHoldActive();
  }));
  EXPECT_LE(msSince(switched), 600);
  EXPECT_FALSE(gap);
  EXPECT_EQ(a[0].alpha, 0.0);
  EXPECT_TRUE(bShows());

  // To an input that isn't there: nothing to wait for.
  engine().setPreview("nobody", std::nullopt);
  EXPECT_FALSE(engine().previewHoldActive());
  EXPECT_FALSE(bShows());
}

TEST_F(CompositionTiming, APreviewSwitchWaitsForANewBoxWithoutFramesHalfASecondAtMost) {
  start(1000);
  // b on Program uncropped: its cropped Preview box needs a cut, whose
  // frames take a second.
  engine().setProgram("b", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  engine().setPreview("a", std::nullopt);
  auto& a = branches("a", ProductionEngine::kPreview);
  ASSERT_TRUE(pumpUntil([&] { return a[0].alpha == 1.0; }));

  const Clock::time_point switched = Clock::now();
  engine().setPreview("b", std::vector<OverlayLayer>{full("b", 0.25)});
  EXPECT_TRUE(engine().previewHoldActive());
  ASSERT_TRUE(pumpUntil([&] { return !engine().previewHoldActive(); }));
  const int64_t held = msSince(switched);
  EXPECT_GE(held, 400);
  EXPECT_LE(held, 700);
  EXPECT_EQ(a[0].alpha, 0.0);
}

}  // namespace
}  // namespace tolvan
