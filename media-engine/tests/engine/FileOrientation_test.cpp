// A phone's video through the real engine binary (lean registry with the
// file plugins, "cpu" composition): a 1920x1080 clip whose track is to be
// shown turned 90° is reported 1080x1920, placed as a portrait picture and
// drawn upright on Program, read back from Program's JPEG frames.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/FileEngine.h"
#include "engine/FrameEngine.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileEngine;
using test::TestListener;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// A JPEG decoded to packed RGB.
struct Rgb {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bytes;

  std::array<uint8_t, 3> at(int x, int y) const {
    const size_t offset = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
    return {bytes[offset], bytes[offset + 1], bytes[offset + 2]};
  }
};

std::optional<Rgb> decoded(const std::string& jpeg) {
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src caps=image/jpeg format=time ! jpegdec ! videoconvert ! video/x-raw,format=RGB "
      "! appsink name=sink",
      nullptr);
  if (!pipeline) return std::nullopt;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buffer = gst_buffer_new_memdup(jpeg.data(), jpeg.size());
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(src, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  g_signal_emit_by_name(src, "end-of-stream", &flow);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "try-pull-sample", static_cast<GstClockTime>(5 * GST_SECOND), &sample);
  std::optional<Rgb> picture;
  if (sample) {
    GstVideoInfo info;
    GstMapInfo map;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      picture = Rgb{GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                    GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                    std::vector<uint8_t>(map.data, map.data + map.size)};
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return picture;
}

bool white(const std::array<uint8_t, 3>& rgb) { return rgb[0] > 200 && rgb[1] > 200 && rgb[2] > 200; }
bool black(const std::array<uint8_t, 3>& rgb) { return rgb[0] < 50 && rgb[1] < 50 && rgb[2] < 50; }

class FileOrientation : public FileEngine {};

TEST_F(FileOrientation, APhoneVideoTurnedNinetyDegreesIsUprightOnProgram) {
  addFile("phone", test::rotatedMarkerMp4(), {{"paused", false}, {"loop", true}});
  ASSERT_TRUE(reaches("phone", "live"));
  const Json upright = {{"width", 1080}, {"height", 1920}};
  ASSERT_TRUE(test::eventually([&] { return entry("phone")["size"] == upright; }))
      << entry("phone").dump();
  ok("production.setProgram", {{"inputId", "phone"}});
  // Fitted into Program's 640x360 as a portrait picture.
  Json rect;
  ASSERT_TRUE(test::eventually([&] {
    rect = entry("phone")["rect"];
    return rect.is_object() && rect["width"].get<int>() >= 1;
  }));
  EXPECT_GT(rect["height"].get<int>(), rect["width"].get<int>()) << rect.dump();

  TestListener listener;
  const Json answer = engine->call(
      "surface.frames", {{"surfaceId", "program"}, {"port", listener.port()}, {"token", "tok"},
                         {"width", 640}, {"height", 360}, {"quality", 95}},
      30s);
  ASSERT_EQ(answer["success"], true) << answer.dump();
  // The square is top-left in the upright picture: white there, black at its
  // other corners, as a sideways picture would not be.
  const int x = rect["x"].get<int>();
  const int y = rect["y"].get<int>();
  const int w = rect["width"].get<int>();
  const int h = rect["height"].get<int>();
  std::optional<Rgb> picture;
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0));
        if (records.empty()) return false;
        picture = decoded(records.back().jpeg);
        return picture && picture->width == 640 && white(picture->at(x + w / 12, y + h / 40)) &&
               black(picture->at(x + w - w / 12, y + h / 40)) &&
               black(picture->at(x + w / 12, y + h - h / 40));
      },
      20s))
      << (picture ? "the picture is not upright" : "no picture from Program");
}

}  // namespace
}  // namespace tolvan
