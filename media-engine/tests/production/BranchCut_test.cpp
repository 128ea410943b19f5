// A cutting branch's cut on its own: crop fractions become even pixel crops
// written to a real videocrop, and a cut waits for frames it fits.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "production/ProductionBranch.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"

namespace tolvan {
namespace {

using Pixels = std::array<int32_t, 4>;

class BranchCutTest : public test::GstTest {
 protected:
  void SetUp() override {
    videocrop_ = gst_element_factory_make("videocrop", nullptr);
    ASSERT_NE(videocrop_, nullptr);
    gst_object_ref_sink(videocrop_);
    cut_.setTarget(videocrop_);
    cut_.names = &BranchCut::kVideocropNames;
  }
  void TearDown() override {
    if (videocrop_) gst_object_unref(videocrop_);
  }

  // Frames of width x height arrive with the cut set to `crop` (each side).
  void arrive(int32_t width, int32_t height, CropFractions crop) {
    std::lock_guard<std::mutex> lock(cut_.mutex);
    cut_.frameWidth = width;
    cut_.frameHeight = height;
    cut_.crop = crop;
    cut_.apply();
  }
  void expect(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> lock(cut_.mutex);
    cut_.expectedWidth = width;
    cut_.expectedHeight = height;
  }
  // What the videocrop has, as left, right, top, bottom.
  Pixels written() const {
    gint l = 0, r = 0, t = 0, b = 0;
    g_object_get(videocrop_, "left", &l, "right", &r, "top", &t, "bottom", &b, nullptr);
    return {l, r, t, b};
  }
  int warnings(const test::LogCapture& logs) const {
    int n = 0;
    for (const auto& line : logs.lines()) {
      if (line.level == LogLevel::WARNING &&
          line.message.rfind("Cutting branch: its cut didn't fit ", 0) == 0) {
        ++n;
      }
    }
    return n;
  }

  GstElement* videocrop_ = nullptr;
  BranchCut cut_;
};

TEST_F(BranchCutTest, FractionsBecomeEvenPixelsOfTheArrivingFrame) {
  const double sevenAndAHalf = 7.5 / 1920.0;
  struct Case {
    const char* name;
    CropFractions crop;
    Pixels pixels;
  } cases[] = {
      {"a tenth a side of 1920x1080", {0.1, 0.1, 0.1, 0.1}, {192, 192, 108, 108}},
      {"7.5 px becomes 8", {sevenAndAHalf, 0, 0, 0}, {8, 0, 0, 0}},
      {"nothing", {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    arrive(1920, 1080, c.crop);
    EXPECT_TRUE(cut_.ready.load()) << c.name << ": no size expected, any size is ready";
    EXPECT_EQ(cut_.applied, c.pixels) << c.name;
    EXPECT_EQ(written(), c.pixels) << c.name;
  }
}

TEST_F(BranchCutTest, ACutThatLeavesUnderTwoPixelsWaitsSilentlyWhileTheAppliedOneFits) {
  test::LogCapture logs;
  arrive(1920, 1080, {0.5, 0.5, 0, 0});
  EXPECT_EQ(cut_.applied, (Pixels{-1, -1, -1, -1})) << "none at first, and none fits still";
  EXPECT_EQ(written(), (Pixels{0, 0, 0, 0}));

  arrive(1920, 1080, {0.1, 0.1, 0.1, 0.1});
  arrive(1920, 1080, {0.4998, 0.4998, 0, 0});  // 960 a side: 0 px left
  EXPECT_EQ(written(), (Pixels{192, 192, 108, 108})) << "the applied crop stays";
  EXPECT_EQ(warnings(logs), 0);

  // Smaller frames that the applied crop no longer fits: no crop, and why.
  arrive(300, 1080, {0.5, 0.5, 0, 0});
  EXPECT_EQ(written(), (Pixels{0, 0, 0, 0}));
  EXPECT_EQ(cut_.applied, (Pixels{0, 0, 0, 0}));
  EXPECT_EQ(logs.count(LogLevel::WARNING,
                       "Cutting branch: its cut didn't fit 300x1080 frames (waiting for 0x0) — "
                       "cut for them instead"),
            1);
}

TEST_F(BranchCutTest, FramesOfAnotherSizeThanExpectedKeepTheCropInPlace) {
  test::LogCapture logs;
  expect(1920, 1080);
  arrive(1920, 1080, {0.1, 0.1, 0.1, 0.1});
  EXPECT_TRUE(cut_.ready.load());
  ASSERT_EQ(written(), (Pixels{192, 192, 108, 108}));

  // The composition expects a new size before the frames change.
  expect(1280, 720);
  arrive(1920, 1080, {0.25, 0.25, 0, 0});
  EXPECT_FALSE(cut_.ready.load()) << "no redraw is asked while it waits";
  EXPECT_EQ(written(), (Pixels{192, 192, 108, 108}));

  arrive(1280, 720, {0.25, 0.25, 0, 0});
  EXPECT_TRUE(cut_.ready.load());
  EXPECT_EQ(written(), (Pixels{320, 320, 0, 0}));

  // Waiting frames the applied crop doesn't fit get a crop of their own.
  expect(1920, 1080);
  arrive(400, 300, {0.25, 0.25, 0, 0});
  EXPECT_FALSE(cut_.ready.load());
  EXPECT_EQ(written(), (Pixels{100, 100, 0, 0}));
  EXPECT_EQ(logs.count(LogLevel::WARNING,
                       "Cutting branch: its cut didn't fit 400x300 frames (waiting for 1920x1080) "
                       "— cut for them instead"),
            1);
  EXPECT_EQ(warnings(logs), 1);
}

TEST_F(BranchCutTest, NothingIsWrittenWithoutATargetOrFrames) {
  arrive(0, 0, {0.1, 0.1, 0.1, 0.1});
  EXPECT_FALSE(cut_.ready.load());
  EXPECT_EQ(cut_.applied, (Pixels{-1, -1, -1, -1}));
  cut_.setTarget(nullptr);
  arrive(1920, 1080, {0.1, 0.1, 0.1, 0.1});
  EXPECT_TRUE(cut_.ready.load());
  EXPECT_EQ(cut_.applied, (Pixels{-1, -1, -1, -1}));
}

}  // namespace
}  // namespace tolvan
