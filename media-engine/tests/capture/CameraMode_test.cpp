// Camera modes: caps into modes, the exact match, the mode to convert from,
// a device's default mode, format ranks and the texts of modes and requests.
#include "capture/CameraMode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

// Checks how camera modes are read from caps, matched, ranked and written out. mode() and
// request() build the values, the calls under test pick or list modes, and the text() helpers turn
// results into short strings, so that a failure prints a readable mode and "none" stands for no
// choice. Most tests are tables whose rows each show one rule. For the choosing functions, the
// order of the modes in a row is part of the case, since ties go to the earliest.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// "NV12 1920x1080 30000/1001", with " compressed" for MJPEG modes.
std::string text(const CameraMode& mode) {
  return mode.format + " " + std::to_string(mode.width) + "x" + std::to_string(mode.height) +
         " " + std::to_string(mode.rateNumerator) + "/" + std::to_string(mode.rateDenominator) +
         (mode.compressed ? " compressed" : "");
}

std::vector<std::string> texts(const std::vector<CameraMode>& modes) {
  std::vector<std::string> out;
  for (const CameraMode& mode : modes) out.push_back(text(mode));
  return out;
}

// Lets the tables compare a missing result like any other: an empty optional becomes "none".
std::string text(const std::optional<CameraMode>& mode) { return mode ? text(*mode) : "none"; }

CameraMode mode(std::string format, int32_t width, int32_t height, int32_t numerator,
                int32_t denominator = 1) {
  // Read before the next line moves `format` away; swapped, the comparison would see a moved-from
  // string.
  const bool compressed = format == "MJPG";
  return CameraMode{std::move(format), compressed, width, height, numerator, denominator};
}

// A denominator of 0 is passed on untouched, which is how the tables make a request without a
// rate. An empty format asks for no particular one.
CameraModeRequest request(int32_t width, int32_t height, int32_t numerator,
                          int32_t denominator = 1, std::string format = "") {
  CameraModeRequest out;
  out.width = width;
  out.height = height;
  out.rateNumerator = numerator;
  out.rateDenominator = denominator;
  out.format = std::move(format);
  return out;
}

// Sizes and fractions need care here: a width range counts as its maximum, so [320, 1920] gives
// 1920 alone; 60/2 is reduced to 30/1; a rate of 0/1 and a width of 0 give no mode; and H.264 caps
// are passed over.
TEST(CameraModeTest, CapsGiveModesInOrderWithoutDuplicates) {
  struct Row {
    const char* caps;
    std::vector<std::string> modes;
  };
  // A rate range becomes its maximum followed by the common rates inside it, fastest first. For 10
  // to 28 that is 28, then 25, 24, 24000/1001 and 15, while 30 and above fall outside. Rates given
  // as a list keep the order of the list.
  const Row rows[] = {
      {"video/x-raw, format=NV12, width=1920, height=1080, framerate=[1/1, 60/1]",
       {"NV12 1920x1080 60/1", "NV12 1920x1080 60000/1001", "NV12 1920x1080 50/1",
        "NV12 1920x1080 30/1", "NV12 1920x1080 30000/1001", "NV12 1920x1080 25/1",
        "NV12 1920x1080 24/1", "NV12 1920x1080 24000/1001", "NV12 1920x1080 15/1"}},
      // A range's maximum may be no common rate; it still comes first.
      {"video/x-raw, format=YUY2, width=640, height=480, framerate=[10/1, 28/1]",
       {"YUY2 640x480 28/1", "YUY2 640x480 25/1", "YUY2 640x480 24/1",
        "YUY2 640x480 24000/1001", "YUY2 640x480 15/1"}},
      {"video/x-raw, format=NV12, width=[320, 1920], height=1080, framerate=30/1",
       {"NV12 1920x1080 30/1"}},
      {"video/x-raw, format=NV12, width=1280, height=720, framerate={60/2, 0/1}",
       {"NV12 1280x720 30/1"}},
      {"image/jpeg, width=1280, height=720, framerate=30/1", {"MJPG 1280x720 30/1 compressed"}},
      {"video/x-h264, width=1920, height=1080, framerate=30/1", {}},
      // A format that isn't one string, and a missing size, give nothing.
      {"video/x-raw, format={NV12, YUY2}, width=640, height=480, framerate=30/1", {}},
      {"video/x-raw, width=640, height=480, framerate=30/1", {}},
      {"video/x-raw, format=NV12, height=480, framerate=30/1", {}},
      {"video/x-raw, format=NV12, width=0, height=480, framerate=30/1", {}},
      // Widths, then heights, then rates.
      {"video/x-raw, format=UYVY, width={640, 1280}, height={480, 720}, framerate={30/1, 25/1}",
       {"UYVY 640x480 30/1", "UYVY 640x480 25/1", "UYVY 640x720 30/1", "UYVY 640x720 25/1",
        "UYVY 1280x480 30/1", "UYVY 1280x480 25/1", "UYVY 1280x720 30/1", "UYVY 1280x720 25/1"}},
      // Equal after reduction: listed once, in structures' order.
      {"video/x-raw, format=NV12, width=1280, height=720, framerate=60000/2002; "
       "video/x-h264, width=1280, height=720, framerate=30/1; "
       "video/x-raw, format=NV12, width=1280, height=720, framerate=30000/1001; "
       "image/jpeg, width=1280, height=720, framerate=30000/1001",
       {"NV12 1280x720 30000/1001", "MJPG 1280x720 30000/1001 compressed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caps);
    GstCaps* caps = gst_caps_from_string(row.caps);
    ASSERT_NE(caps, nullptr);
    // Order counts in this comparison, so a mode found in the wrong place fails as much as a
    // missing one.
    EXPECT_EQ(texts(cameraModesFromCaps(caps)), row.modes);
    gst_caps_unref(caps);
  }
  // Null caps are a valid input and give an empty list.
  EXPECT_TRUE(cameraModesFromCaps(nullptr).empty());
}

// Lower is better. An unknown format such as WXYZ shares rank 2 with BGRA and GRAY8, which still
// puts it ahead of compressed MJPG at 3.
TEST(CameraModeTest, FormatRanks) {
  struct Row {
    CameraMode mode;
    int rank;
  };
  const Row rows[] = {
      {mode("NV12", 1, 1, 30), 0},  {mode("YUY2", 1, 1, 30), 1}, {mode("UYVY", 1, 1, 30), 1},
      {mode("I420", 1, 1, 30), 1},  {mode("BGRA", 1, 1, 30), 2}, {mode("GRAY8", 1, 1, 30), 2},
      {mode("WXYZ", 1, 1, 30), 2},  {mode("MJPG", 1, 1, 30), 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode.format);
    EXPECT_EQ(formatRank(row.mode), row.rank);
  }
}

TEST(CameraModeTest, FindCameraModeMatchesSizeRateAndFormat) {
  // MJPG stands before NV12 at the same size and rate, so that finding NV12 proves the rank
  // decides and not the position.
  const std::vector<CameraMode> modes = {
      mode("MJPG", 1920, 1080, 30), mode("NV12", 1920, 1080, 30), mode("YUY2", 1280, 720, 60),
      mode("YUY2", 1920, 1080, 2997, 100), mode("BGRA", 1280, 720, 60),
  };
  struct Row {
    const char* what;
    CameraModeRequest request;
    std::string found;
  };
  // 30000/1001 is about 29.97003, so it lies within 0.005 of 2997/100 but about 0.03 away from
  // 30/1; that request finds the YUY2 mode and not the better-ranked NV12 one. 120/2 equals 60/1
  // because 120 x 1 = 60 x 2. An asked format is binding: without a mode in it the result is
  // empty, with no fallback to another.
  const Row rows[] = {
      {"rates within 0.005 match", request(1920, 1080, 30000, 1001), "YUY2 1920x1080 2997/100"},
      {"the best-ranked format without one asked", request(1920, 1080, 30, 1),
       "NV12 1920x1080 30/1"},
      {"an asked format", request(1920, 1080, 30, 1, "MJPG"), "MJPG 1920x1080 30/1 compressed"},
      {"equal cross products", request(1280, 720, 120, 2), "YUY2 1280x720 60/1"},
      {"no mode in the asked format", request(1920, 1080, 30, 1, "YUY2"), "none"},
      {"formats compared case-sensitively", request(1920, 1080, 30, 1, "nv12"), "none"},
      {"another size", request(1920, 1200, 30, 1), "none"},
      {"another rate", request(1280, 720, 50, 1), "none"},
      {"a request without a rate", request(1280, 720, 60, 0), "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(text(findCameraMode(modes, row.request)), row.found);
  }
  // An empty list gives no mode, whatever is asked.
  EXPECT_EQ(text(findCameraMode({}, request(1920, 1080, 30))), "none");
}

// The criteria apply in turn: shape, covering size, rate, format rank, then position in the list.
// A later one matters only between modes that are equal in those before it.
TEST(CameraModeTest, SourceModeWeighsShapeAndSizeBeforeRate) {
  struct Row {
    const char* what;
    std::vector<CameraMode> modes;
    CameraModeRequest request;
    std::string chosen;
  };
  // In the first row 1440x1080 has another shape and 1280x720 is too small for 1920x1080, so the
  // third mode wins even at half the rate asked. For 1600x900 both larger modes cover the request
  // and 1920x1080 has less to spare. For 30000/1001, the 2997/100 mode falls short by about
  // 0.00003, within the 0.01 allowed, and so beats 60, which has far more to spare.
  const Row rows[] = {
      {"the right shape and size at a lower rate beats a faster other shape",
       {mode("NV12", 1440, 1080, 60), mode("NV12", 1280, 720, 60), mode("NV12", 1920, 1080, 30)},
       request(1920, 1080, 60), "NV12 1920x1080 30/1"},
      {"the smallest covering size",
       {mode("NV12", 3840, 2160, 30), mode("NV12", 1920, 1080, 30), mode("NV12", 1280, 720, 30)},
       request(1600, 900, 30), "NV12 1920x1080 30/1"},
      {"nothing covers: the largest",
       {mode("NV12", 640, 360, 30), mode("NV12", 1280, 720, 30)}, request(1920, 1080, 30),
       "NV12 1280x720 30/1"},
      {"the least rate to spare",
       {mode("NV12", 1280, 720, 60), mode("NV12", 1280, 720, 30), mode("NV12", 1280, 720, 25)},
       request(1280, 720, 50), "NV12 1280x720 60/1"},
      {"within 0.01 fps is fast enough",
       {mode("NV12", 1280, 720, 60), mode("NV12", 1280, 720, 2997, 100)},
       request(1280, 720, 30000, 1001), "NV12 1280x720 2997/100"},
      {"all too slow: the fastest",
       {mode("NV12", 1280, 720, 30), mode("NV12", 1280, 720, 60)}, request(1280, 720, 120),
       "NV12 1280x720 60/1"},
      {"then the format rank",
       {mode("MJPG", 1280, 720, 30), mode("YUY2", 1280, 720, 30), mode("NV12", 1280, 720, 30)},
       request(1280, 720, 30), "NV12 1280x720 30/1"},
      {"a full tie keeps the earliest",
       {mode("YUY2", 1280, 720, 30), mode("UYVY", 1280, 720, 30)}, request(1280, 720, 30),
       "YUY2 1280x720 30/1"},
      {"no modes", {}, request(1280, 720, 30), "none"},
      {"a request without a size", {mode("NV12", 1280, 720, 30)}, request(0, 720, 30), "none"},
      {"a request without a rate", {mode("NV12", 1280, 720, 30)}, request(1280, 720, 30, 0),
       "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Modes and request come from the row alone. An empty list, a width of 0 or a denominator of 0
    // gives no choice rather than a guess.
    EXPECT_EQ(text(sourceModeFor(row.modes, row.request)), row.chosen);
  }
}

// No request is involved here: this is the mode a device gets by default. Being fast enough comes
// before size, size before rate, and rate before format.
TEST(CameraModeTest, BestModeIsTheLargestAtAUsableRate) {
  struct Row {
    const char* what;
    std::vector<CameraMode> modes;
    std::string best;
  };
  // At 15 fps 1920x1080 is below 23.9 and loses to 1280x720 at 30; when every mode is that slow,
  // size decides again and 1920x1080 wins even at 10. 24000/1001 is about 23.976, which is enough
  // for 3840x2160 to beat a faster but smaller mode.
  const Row rows[] = {
      {"rates of 23.9 and more first",
       {mode("NV12", 1920, 1080, 15), mode("NV12", 1280, 720, 30)}, "NV12 1280x720 30/1"},
      {"all slow: the largest", {mode("NV12", 1280, 720, 15), mode("NV12", 1920, 1080, 10)},
       "NV12 1920x1080 10/1"},
      {"23.976 counts as usable",
       {mode("NV12", 3840, 2160, 24000, 1001), mode("NV12", 1920, 1080, 60)},
       "NV12 3840x2160 24000/1001"},
      {"at equal size the faster",
       {mode("NV12", 1920, 1080, 30), mode("NV12", 1920, 1080, 60)}, "NV12 1920x1080 60/1"},
      {"rates within 0.01 tie: the better format",
       {mode("MJPG", 1920, 1080, 30), mode("NV12", 1920, 1080, 30)}, "NV12 1920x1080 30/1"},
      {"a full tie keeps the earliest",
       {mode("NV12", 1920, 1080, 30), mode("NV12", 1920, 1080, 30000, 1001)},
       "NV12 1920x1080 30/1"},
      {"no modes", {}, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(text(bestCameraMode(row.modes)), row.best);
  }
}

TEST(CameraModeTest, Texts) {
  struct Row {
    CameraModeRequest request;
    const char* text;
  };
  // The rate is shown with two decimals, so 60000/1001, about 59.94006, reads 59.94. A zero
  // denominator reads 0.00 instead of being divided by.
  const Row rows[] = {
      {request(1920, 1080, 60000, 1001), "1920x1080 at 59.94 fps"},
      {request(1280, 720, 30, 1, "NV12"), "1280x720 at 30.00 fps (NV12)"},
      {request(640, 480, 30, 0), "640x480 at 0.00 fps"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.request.describe(), row.text);

  // `fps` is rounded to 59.94, or this exact comparison would fail; `framerate` keeps the
  // fraction, so the true rate isn't lost.
  EXPECT_EQ(mode("NV12", 1920, 1080, 60000, 1001).toJson(),
            (Json{{"format", "NV12"}, {"compressed", false}, {"width", 1920}, {"height", 1080},
                  {"fps", 59.94}, {"framerate", "60000/1001"}}));
  // With a zero denominator `fps` is 0.0, a number JSON can hold, while `framerate` still shows
  // the fraction as it was given.
  EXPECT_EQ(mode("MJPG", 1280, 720, 30, 0).toJson(),
            (Json{{"format", "MJPG"}, {"compressed", true}, {"width", 1280}, {"height", 720},
                  {"fps", 0.0}, {"framerate", "30/0"}}));
}

}  // namespace
}  // namespace tolvan
