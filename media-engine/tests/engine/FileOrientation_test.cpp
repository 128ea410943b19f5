// A phone's video through the real engine binary (lean registry with the
// file plugins, "cpu" composition): a 1920x1080 clip whose track is to be
// shown turned 90° is reported 1080x1920, placed as a portrait picture and
// drawn upright on Program, read back from Program's JPEG frames.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/FileEngine.h"
#include "engine/FrameEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/JpegPicture.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileEngine;
using test::TestListener;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

using Pixel = std::optional<std::array<int, 3>>;
bool white(const Pixel& rgb) { return rgb && (*rgb)[0] > 200 && (*rgb)[1] > 200 && (*rgb)[2] > 200; }
bool black(const Pixel& rgb) { return rgb && (*rgb)[0] < 50 && (*rgb)[1] < 50 && (*rgb)[2] < 50; }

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
  std::optional<test::JpegPicture> picture;
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0));
        if (records.empty()) return false;
        picture.emplace(records.back().jpeg);
        return picture->width() == 640 && white(picture->rgb(x + w / 12, y + h / 40)) &&
               black(picture->rgb(x + w - w / 12, y + h / 40)) &&
               black(picture->rgb(x + w / 12, y + h - h / 40));
      },
      20s))
      << (picture && !picture->empty() ? "the picture is not upright" : "no picture from Program");
}

}  // namespace
}  // namespace tolvan
