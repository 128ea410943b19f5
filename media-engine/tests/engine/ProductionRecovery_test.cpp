// Production failing on every composition backend and coming back, through
// the real engine binary: the failure is simulated for as long as a file
// exists. Inputs that delivered nothing while it lasted, a paused media file
// and the test card without signal, are live again and drawn once Program
// runs, without being refreshed or reopened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/PictureEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/TempDir.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

// Decodes the pictures read back.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);
using test::JpegPicture;
using test::PictureEngine;
using namespace std::chrono_literals;

constexpr const char* kFailurePrefix = "The media engine could not start Preview/Program (";

// Whether the region (x, y, w, h) shows something: a pixel brighter than
// black's conversions ever make it, on a grid of 4 px.
bool showsSomething(const JpegPicture& p, int x, int y, int w, int h) {
  for (int j = y; j < y + h; j += 4) {
    for (int i = x; i < x + w; i += 4) {
      const auto rgb = p.rgb(i, j);
      if (rgb && (*rgb)[0] + (*rgb)[1] + (*rgb)[2] > 150) return true;
    }
  }
  return false;
}

TEST(ProductionRecovery, QuietInputsAreLiveAndDrawnAgainOnceProgramRuns) {
  test::TempDir dir;
  const std::string down = dir.file("down");
  test::EngineOptions options;
  options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = "composition-down=" + down;
  options.env["TOLVAN_ENGINE_TEST_CAPTURE"] = "1";
  PictureEngine rig("cpu", options, {"deinterlace"});
  ASSERT_TRUE(rig.ready());
  test::EngineProcess& engine = *rig.engine;
  auto ok = [&](const std::string& command, Json params) {
    return test::okResult(engine, command, std::move(params));
  };

  ok("input.addFile", {{"inputId", "f"}, {"path", test::clipMp4()}, {"loop", true}});
  ok("input.addCapture", {{"inputId", "c"}, {"deviceId", "test:card-1"}});
  ASSERT_TRUE(test::waitForInputState(engine, "f", "live", 60s));
  ASSERT_TRUE(test::waitForInputState(engine, "c", "live", 60s));
  ok("production.setProgram",
     {{"layers",
       {{{"inputId", "f"}, {"width", 0.5}, {"fit", "stretch"}},
        {{"inputId", "c"}, {"x", 0.5}, {"width", 0.5}, {"fit", "stretch"}}}}});
  rig.watchProgram();
  ASSERT_TRUE(rig.waitForPicture(
      [](const JpegPicture& p) {
        return showsSomething(p, 0, 0, 320, 360) && showsSomething(p, 320, 0, 320, 360);
      },
      40s))
      << "the file at (160, 180) " << rig.at(160, 180) << ", the card at (480, 180) "
      << rig.at(480, 180);

  // Neither delivers a frame from here on.
  ok("input.setPlayback", {{"inputId", "f"}, {"paused", true}});
  ok("capture.testControl", {{"deviceId", "test:card-1"}, {"present", false}});
  ASSERT_TRUE(engine.waitForEvent("input.signal", 15s, [](const Json& data) {
    return data.value("inputId", "") == "c" && data.value("present", true) == false;
  }));

  // Without its signal the card isn't drawn.
  ASSERT_TRUE(rig.waitForPicture(
      [](const JpegPicture& p) { return !showsSomething(p, 320, 0, 320, 360); }));
  const size_t beforeOutage = engine.messageCount();
  std::ofstream(down).put('x');
  for (const char* id : {"f", "c"}) {
    const auto failed = engine.waitForEvent(
        "input.stateChanged", 30s,
        [id](const Json& data) {
          return data.value("inputId", "") == id && data.value("state", "") == "error";
        },
        beforeOutage);
    ASSERT_TRUE(failed) << id;
    EXPECT_EQ((*failed)["data"]["error"].get<std::string>().rfind(kFailurePrefix, 0), 0u)
        << (*failed)["data"].dump();
  }
  // A second build fails on every backend too before it is allowed through.
  ASSERT_TRUE(test::eventually(
      [&] {
        return engine.warnings("Production could not start on cpu: simulated composition outage")
                   .size() >= 2;
      },
      30s));
  const Json report = ok("production.getState", Json::object());
  EXPECT_TRUE(report["backend"].is_null());
  EXPECT_EQ(report["failedBackends"].size(), 2u) << report["failedBackends"].dump();

  const size_t beforeRecovery = engine.messageCount();
  std::filesystem::remove(down);
  for (const char* id : {"f", "c"}) {
    EXPECT_TRUE(engine.waitForEvent(
        "input.stateChanged", 30s,
        [id](const Json& data) {
          return data.value("inputId", "") == id && data.value("state", "") == "live";
        },
        beforeRecovery))
        << id;
  }
  // The card, once its signal is back, shows its frames; beside them, in
  // the same picture (which no picture from before the failure can be: the
  // card was hidden then), the paused file shows the picture it kept.
  ok("capture.testControl", {{"deviceId", "test:card-1"}, {"present", true}});
  EXPECT_TRUE(rig.waitForPicture([](const JpegPicture& p) {
    return showsSomething(p, 320, 0, 320, 360) && showsSomething(p, 0, 0, 320, 360);
  })) << "the card at (480, 180) " << rig.at(480, 180) << ", the file at (160, 180) "
      << rig.at(160, 180);
  for (const char* id : {"f", "c"}) {
    const Json entry = test::inputEntry(engine, id);
    EXPECT_EQ(entry["state"], "live") << id;
    EXPECT_EQ(entry["restarts"], 0) << id << ": not reopened";
  }
}

}  // namespace
}  // namespace tolvan
