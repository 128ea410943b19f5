// The virtual camera with a sender that opens (TestCameraSender): fitted
// frames at the camera's rate, the description, what stopping leaves, the
// BGRA to BGR hand-over, and a camera that doesn't open.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestCameraSender.h"
#include "output/OutputSinkRig.h"
#include "output/VirtualCameraFeed.h"

namespace tolvan {
namespace {

using test::OutputSinkTest;
using test::pumpUntil;
using namespace std::chrono_literals;

constexpr int kWidth = VirtualCameraSender::kWidth;
constexpr int kHeight = VirtualCameraSender::kHeight;

// The camera's flags belong to the process and not to the fixture, so they are put back after each
// test; otherwise a camera closed by one test would make the next one's start fail.
class VirtualCameraTest : public OutputSinkTest {
 protected:
  void TearDown() override {
    test::setCameraOpens(true);
    test::setCameraInUse(false);
    OutputSinkTest::TearDown();
  }
  // Asks the output for a new description on each call, so a condition that polls it sees the
  // count move.
  static Json camera(const OutputSink& output) { return output.describe()["camera"]; }
};

TEST_F(VirtualCameraTest, FramesReachTheCameraAtItsRateUntilTheOutputStops) {
  startFeeds();
  OutputSink& output = make("camera", spec("virtualcam"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  EXPECT_EQ(output.describe()["sink"], "virtualcam");
  EXPECT_EQ(camera(output)["inUse"], false);

  // Waits for the first frames before timing begins, so that the start-up of the pipeline doesn't
  // lower the measured rate.
  ASSERT_TRUE(pumpUntil([&] { return camera(output)["framesSent"] >= 5; }));
  const auto began = std::chrono::steady_clock::now();
  const uint64_t before = camera(output)["framesSent"];
  ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() - began >= 2s; }));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Divides by the time that really passed, since the wait can overrun its two seconds: 60 frames
  // in 2.0 s give 30 a second. The bounds are wide so that a busy machine doesn't fail the test.
  const double rate = (camera(output)["framesSent"].get<uint64_t>() - before) / seconds;
  EXPECT_GT(rate, 15.0);
  EXPECT_LT(rate, 45.0);

  test::setCameraInUse(true);
  EXPECT_EQ(camera(output)["inUse"], true);
  test::setCameraInUse(false);
  EXPECT_EQ(camera(output)["inUse"], false);

  // Stopped without waiting: frames still in the pipeline reach no one.
  output.stop(false);
  // Read directly after the stop and again once the teardowns are done; a frame that slipped
  // through in between would make the two readings differ.
  const uint64_t sent = test::cameraFramesReceived();
  // The left side counts for this output and the right side for the process, so they agree only if
  // no earlier test in the same process has sent a frame.
  EXPECT_EQ(camera(output)["framesSent"], sent);
  ASSERT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
  EXPECT_EQ(test::cameraFramesReceived(), sent);
  EXPECT_EQ(camera(output), (Json{{"framesSent", sent}, {"inUse", false}}));
}

TEST_F(VirtualCameraTest, ACameraThatDoesntOpenFailsTheStartAndLeavesNothing) {
  // Has to come before start(), which is when the camera is opened. The text from open() arrives
  // in message unchanged, while the failure carries the code.
  test::setCameraOpens(false);
  OutputSink& output = make("camera", spec("virtualcam"));
  std::string message;
  PipelineError failure;
  EXPECT_FALSE(output.start(message, &failure));
  EXPECT_EQ(message, "The test camera is closed");
  EXPECT_EQ(failure.code, "VIRTUAL_CAMERA_UNAVAILABLE");
  EXPECT_EQ(output.pipeline(), nullptr);
  EXPECT_EQ(camera(output), nullptr);
}

// The source pixel (x, y): three bytes that differ across the picture, and
// an alpha the camera never gets.
uint8_t blue(int x, int y) { return static_cast<uint8_t>(x * 7 + y); }
// At (5, 3) blue is 38, green 14 and red 6, so swapped channels show up. Values past 255 wrap in
// the cast, identically when the picture is filled and when it is checked.
uint8_t green(int x, int y) { return static_cast<uint8_t>(x + y * 3); }
uint8_t red(int x, int y) { return static_cast<uint8_t>(x ^ y); }

// A picture of `format`, width x height, rows `stride` bytes apart (the
// padding filled with 0xEE), described by a video meta when padded.
GstBuffer* picture(GstVideoFormat format, int width, int height, int stride) {
  // The caller owns the returned buffer and has to unref it.
  GstBuffer* buffer =
      gst_buffer_new_allocate(nullptr, static_cast<gsize>(stride) * height, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::fill(map.data, map.data + map.size, 0xEE);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = map.data + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      // The bytes are laid out as blue, green, red, alpha whatever the format says, so the RGBA
      // row differs from the first one only in its label.
      row[4 * x] = blue(x, y);
      row[4 * x + 1] = green(x, y);
      row[4 * x + 2] = red(x, y);
      row[4 * x + 3] = 0xAB;
    }
  }
  gst_buffer_unmap(buffer, &map);
  // Packed rows follow from the caps alone. With padding, the real stride is known only from the
  // meta; a reader that ignored it would drift further with each row and pick up 0xEE bytes.
  if (stride != width * 4) {
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, width, height, 1,
                                   offset, strides);
  }
  return buffer;
}

struct FrameRow {
  const char* name;
  GstVideoFormat format;
  int width;
  int height;
  int stride;
  bool sent;
};

TEST_F(VirtualCameraTest, EachPixelReachesTheCameraAsItsBlueGreenAndRed) {
  VirtualCameraFeed feed;
  std::string message;
  // The feed is filled by hand, without an output or a pipeline, so sendCameraFrame is tested on
  // its own.
  feed.sender = VirtualCameraSender::open(message);
  ASSERT_TRUE(feed.sender) << message;
  const std::vector<FrameRow> rows = {
      {"packed rows", GST_VIDEO_FORMAT_BGRA, kWidth, kHeight, kWidth * 4, true},
      {"padded rows", GST_VIDEO_FORMAT_BGRA, kWidth, kHeight, kWidth * 4 + 192, true},
      {"another format", GST_VIDEO_FORMAT_RGBA, kWidth, kHeight, kWidth * 4, false},
      {"another size", GST_VIDEO_FORMAT_BGRA, 1280, 720, 1280 * 4, false},
  };
  for (const FrameRow& row : rows) {
    SCOPED_TRACE(row.name);
    GstVideoInfo info;
    gst_video_info_set_format(&info, row.format, row.width, row.height);
    GstCaps* caps = gst_video_info_to_caps(&info);
    GstBuffer* buffer = picture(row.format, row.width, row.height, row.stride);
    const uint64_t before = test::cameraFramesReceived();
    sendCameraFrame(feed, caps, buffer);
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
    // Compared with the count before the call, since the total runs on across rows and tests.
    EXPECT_EQ(test::cameraFramesReceived(), before + (row.sent ? 1 : 0));
    // A refused frame leaves the previous row's picture in place, so there is nothing new to
    // compare.
    if (!row.sent) continue;

    const std::vector<uint8_t> frame = test::lastCameraFrame();
    // 1920 x 1080 x 3 bytes, written as a number so that a change to the camera's constants is
    // noticed.
    ASSERT_EQ(frame.size(), 6220800u);
    // Mismatches are counted and checked once, as a check per pixel could report about two million
    // failures.
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // The camera's rows have no padding and take three bytes a pixel: with a width of 1920,
        // pixel (2, 1) starts at (1920 + 2) * 3 = 5766.
        const uint8_t* pixel = frame.data() + (static_cast<size_t>(y) * kWidth + x) * 3;
        if (pixel[0] != blue(x, y) || pixel[1] != green(x, y) || pixel[2] != red(x, y)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  // Of the four rows only the two BGRA ones of the camera's size count; refused frames don't.
  EXPECT_EQ(feed.framesSent, 2u);

  // Once the output has dropped its sender, nothing is sent.
  feed.sender.reset();
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGRA, kWidth, kHeight);
  GstCaps* caps = gst_video_info_to_caps(&info);
  GstBuffer* buffer = picture(GST_VIDEO_FORMAT_BGRA, kWidth, kHeight, kWidth * 4);
  const uint64_t before = test::cameraFramesReceived();
  // The frame is one that was accepted above, so the absent sender is the only reason for both
  // counts to stand still.
  sendCameraFrame(feed, caps, buffer);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  EXPECT_EQ(test::cameraFramesReceived(), before);
  EXPECT_EQ(feed.framesSent, 2u);
}

}  // namespace
}  // namespace tolvan
