// The SDI mode table, the mode chosen for a frame rate and the test-output
// switch.
#include "output/SdiModes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tolvan {
namespace {

// Checks the SDI mode lookup by name, the choice of a mode for a whole frame rate, and the
// environment switch for the test output. The expected modes are written out here independently of
// the code under test, and both their values and their order are compared.
struct ModeRow {
  const char* name;
  int32_t width;
  int32_t height;
  bool interlaced;
  int32_t fpsNum;
  int32_t fpsDen;
};

// Interlaced rows carry the rate in their name, so 1080i50 is 50/1 and not 25/1. Fractional rates
// are exact ratios: 60000/1001 is about 59.94. Reordering rows breaks the comparison with
// sdiModeNicks().
const std::vector<ModeRow> kModes = {
    {"720p50", 1280, 720, false, 50, 1},        {"720p5994", 1280, 720, false, 60000, 1001},
    {"720p60", 1280, 720, false, 60, 1},        {"1080i50", 1920, 1080, true, 50, 1},
    {"1080i5994", 1920, 1080, true, 60000, 1001}, {"1080i60", 1920, 1080, true, 60, 1},
    {"1080p2398", 1920, 1080, false, 24000, 1001}, {"1080p24", 1920, 1080, false, 24, 1},
    {"1080p25", 1920, 1080, false, 25, 1},      {"1080p2997", 1920, 1080, false, 30000, 1001},
    {"1080p30", 1920, 1080, false, 30, 1},      {"1080p50", 1920, 1080, false, 50, 1},
    {"1080p5994", 1920, 1080, false, 60000, 1001}, {"1080p60", 1920, 1080, false, 60, 1},
    {"2160p2398", 3840, 2160, false, 24000, 1001}, {"2160p24", 3840, 2160, false, 24, 1},
    {"2160p25", 3840, 2160, false, 25, 1},      {"2160p2997", 3840, 2160, false, 30000, 1001},
    {"2160p30", 3840, 2160, false, 30, 1},      {"2160p50", 3840, 2160, false, 50, 1},
    {"2160p5994", 3840, 2160, false, 60000, 1001}, {"2160p60", 3840, 2160, false, 60, 1},
};

TEST(SdiModesTest, EveryNameParsesToItsSizeScanAndRate) {
  std::vector<std::string> names;
  for (const ModeRow& row : kModes) {
    names.push_back(row.name);
    SCOPED_TRACE(row.name);
    const std::optional<SdiMode> mode = sdiMode(row.name);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->nick, row.name);
    EXPECT_EQ(mode->width, row.width);
    EXPECT_EQ(mode->height, row.height);
    EXPECT_EQ(mode->interlaced, row.interlaced);
    EXPECT_EQ(mode->fpsNum, row.fpsNum);
    EXPECT_EQ(mode->fpsDen, row.fpsDen);
  }
  EXPECT_EQ(sdiModeNicks(), names);  // all 22, in table order
}

TEST(SdiModesTest, NamesOutsideTheTableAreRefused) {
  // Names match exactly: a capital P, a decimal point, a missing part or a trailing space is
  // enough to refuse one.
  for (const char* name : {"1080P30", "1080p59.94", "576i50", "", "1080p", "p30", "1080p30 "}) {
    EXPECT_FALSE(sdiMode(name).has_value()) << '"' << name << '"';
  }
}

TEST(SdiModesTest, MatchingPicksTheNearest1080pModeAndKeepsTheLowerOnATie) {
  // 27 is 2 from 25 and 3 from 30, so it gives 1080p25; 55 is 5 from both 50 and 60 and takes the
  // lower. Fractional modes are never picked, or 59 would give 1080p5994. Rates beyond either end
  // get the end mode.
  const std::vector<std::pair<int32_t, const char*>> rows = {
      {0, "1080p24"},  {24, "1080p24"}, {25, "1080p25"}, {26, "1080p25"},
      {27, "1080p25"}, {28, "1080p30"}, {30, "1080p30"}, {45, "1080p50"},
      {55, "1080p50"}, {59, "1080p60"}, {120, "1080p60"},
  };
  for (const auto& [fps, mode] : rows) EXPECT_EQ(sdiModeMatching(fps), mode) << fps;
}

TEST(SdiModesTest, FakeSdiSwitchIsReadAtEachCall) {
  // Only unset, empty and exactly "0" mean off; other text switches it on, even "false". A null
  // value here stands for unset.
  const std::vector<std::pair<const char*, bool>> rows = {
      {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"false", true},
  };
  for (const auto& [value, enabled] : rows) {
    if (value) {
      setenv("TOLVAN_ENGINE_FAKE_SDI", value, 1);
    } else {
      unsetenv("TOLVAN_ENGINE_FAKE_SDI");
    }
    EXPECT_EQ(fakeSdiEnabled(), enabled) << (value ? value : "(unset)");
  }
  // The last row leaves the switch on, which would otherwise carry over into later tests in this
  // process.
  unsetenv("TOLVAN_ENGINE_FAKE_SDI");
}

}  // namespace
}  // namespace tolvan
