// Recording a scene through the real binary: the file has the scene's size
// and lasts from start to stop across a "scene.set" that changes the layers,
// an unknown scene is refused, a scene removed mid-way leaves a file that
// decodes to its end, and the engine shuts down cleanly while a scene is
// recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordingEngine;
using test::startRefusal;
using test::TempDir;

Json sceneSet(const std::string& id, Json layers) {
  return {{"sceneId", id}, {"width", 640}, {"height", 360}, {"layers", std::move(layers)}};
}

TEST(SceneRecording, RecordsASceneAcrossItsChangesAndPastItsRemoval) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  const Json program = {{"source", "program"}};
  const Json preview = {{"source", "preview"}, {"x", 0.5}, {"width", 0.5}, {"height", 0.5}};
  ASSERT_EQ(engine.engine->call("scene.set", sceneSet("rec", {program}))["success"], true);

  EXPECT_EQ(startRefusal(engine.start(
                "x", {{"path", dir.file("x.mp4")}, {"source", "scene"}, {"sceneId", "x"}})),
            (Json{{"code", "NOT_FOUND"}, {"message", "No scene x"}, {"recoverable", false}}));

  const std::string path = dir.file("scene.mp4");
  const Json answer = engine.start("r", {{"path", path}, {"source", "scene"}, {"sceneId", "rec"}});
  const auto started = Clock::now();
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["width"], 640);
  EXPECT_EQ(answer["result"]["height"], 360);
  ASSERT_TRUE(engine.waitForState("r", "recording"));
  const auto recording = Clock::now();
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(engine.engine->call("scene.set", sceneSet("rec", {program, preview}))["success"], true);
  std::this_thread::sleep_for(1500ms);
  const auto stopped = Clock::now();
  engine.control("recording.stop", "r");
  ASSERT_TRUE(engine.waitForState("r", "stopped"));

  const test::MediaInfo info = test::discover(path);
  ASSERT_TRUE(info.ok) << info.output;
  ASSERT_EQ(info.video.size(), 1u) << info.output;
  EXPECT_EQ(info.video[0]["name"], "video/x-h264");
  EXPECT_EQ(info.video[0]["width"], 640);
  EXPECT_EQ(info.video[0]["height"], 360);
  // The file begins with the first picture, between the start and
  // "recording" (the encoder may take a while to open on a busy machine).
  const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
  EXPECT_GT(info.durationS, seconds(stopped - recording) - 0.5) << info.output;
  EXPECT_LT(info.durationS, seconds(stopped - started) + 0.5) << info.output;

  // The scene goes while it is recorded: the file still ends properly.
  ASSERT_EQ(engine.engine->call("scene.set", sceneSet("gone", {program}))["success"], true);
  const std::string gonePath = dir.file("gone.mp4");
  ASSERT_EQ(engine.start("g", {{"path", gonePath}, {"source", "scene"}, {"sceneId", "gone"}})
                ["success"],
            true);
  ASSERT_TRUE(engine.waitForState("g", "recording"));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(engine.engine->call("scene.remove", {{"sceneId", "gone"}})["success"], true);
  std::this_thread::sleep_for(500ms);
  engine.control("recording.stop", "g");
  ASSERT_TRUE(engine.waitForState("g", "stopped"));
  const test::MediaInfo gone = test::discover(gonePath);
  ASSERT_TRUE(gone.ok) << gone.output;
  ASSERT_EQ(gone.video.size(), 1u) << gone.output;
  EXPECT_GT(gone.durationS, 0.5) << gone.output;
  EXPECT_EQ(test::videoTimestamps(gonePath).empty(), false);
}

TEST(SceneRecording, TheEngineShutsDownCleanlyWhileASceneIsRecorded) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  for (const char* id : {"one", "two"}) {
    ASSERT_EQ(engine.engine->call("scene.set", sceneSet(id, {{{"source", "program"}}}))["success"],
              true);
  }
  ASSERT_EQ(engine.start("r", {{"path", dir.file("one.mp4")}, {"source", "scene"},
                               {"sceneId", "one"}})["success"],
            true);
  ASSERT_TRUE(engine.waitForState("r", "recording"));
  engine.engine->call("engine.shutdown");
  EXPECT_EQ(engine.engine->waitForExit(5s), 0);
  EXPECT_TRUE(test::discover(dir.file("one.mp4")).ok);
}

}  // namespace
}  // namespace tolvan
