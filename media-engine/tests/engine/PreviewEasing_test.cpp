// Preview's rate eased and restored while Program runs slow and is recorded,
// through the real engine binary on each composition backend. Every composed
// frame holds one lock for 20 ms: Preview and Program together can't keep
// 30 fps, so the engine eases Preview; a recording of Preview, which takes
// it at its full rate, restores it (unless Program's steady seconds did
// first). Neither change may fail or rebuild production, stop Program's
// pictures, leave a hole in Program's recording or fail the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/FrameEngine.h"
#include "engine/RecordingEngine.h"
#include "support/EngineCalls.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::TempDir;
using test::TestListener;
using namespace std::chrono_literals;

constexpr uint64_t kFrameNs = 1'000'000'000 / 30;

class PreviewEasing : public ::testing::TestWithParam<const char*> {};

TEST_P(PreviewEasing, NeitherEasingNorRestoringTouchesProgramOrItsRecording) {
  EngineOptions options;
  options.env = test::registryProfileEnv("recording", test::recordingPlugins());
  options.leanRegistry = false;
  options.env["TOLVAN_ENGINE_COMPOSITION"] = GetParam();
  options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = "gpu-ms=20";
  options.env["TOLVAN_ENGINE_TEST_PREVIEW_RESTORE_S"] = "2";
  EngineProcess engine(std::move(options));
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  test::okResult(engine, "production.configure", {{"width", 320}, {"height", 180}});
  ASSERT_TRUE(engine.waitForEvent("capabilities.ready", test::kProbes));
  test::okResult(engine, "input.addTestSignal",
                 {{"inputId", "cam"}, {"width", 320}, {"height", 180}});
  ASSERT_TRUE(test::waitForInputState(engine, "cam", "live", 30s));
  test::okResult(engine, "production.setProgram", {{"inputId", "cam"}});
  ASSERT_TRUE(engine.waitForLog("Production running on the " + std::string(GetParam()) + " backend"));

  TempDir dir;
  const std::string path = dir.file("program.mp4");
  const Json started = engine.call("recording.start", {{"recordingId", "r1"}, {"path", path}}, 30s);
  ASSERT_EQ(started["success"], true) << started.dump();
  TestListener listener;
  const Json watched = engine.call("surface.frames", {{"surfaceId", "program"},
                                                      {"port", listener.port()},
                                                      {"token", "tok"},
                                                      {"width", 160},
                                                      {"height", 90}},
                                   30s);
  ASSERT_EQ(watched["success"], true) << watched.dump();

  ASSERT_TRUE(engine.waitForLog("Preview at 15 fps (Program at ", 60s));
  // Restored at once by a recording of Preview, which takes it at its full
  // rate, if Program's steady seconds didn't restore it first.
  const Json preview = engine.call(
      "recording.start",
      {{"recordingId", "r2"}, {"source", "preview"}, {"path", dir.file("preview.mp4")}}, 30s);
  ASSERT_EQ(preview["success"], true) << preview.dump();
  ASSERT_TRUE(engine.waitForLog("Preview at 30 fps (", 30s));
  const size_t watchedFrames = test::recordsOf(listener.received(0)).size();
  EXPECT_TRUE(test::eventually(
      [&] { return test::recordsOf(listener.received(0)).size() >= watchedFrames + 30; }))
      << "Program goes on after the restore";

  for (const char* id : {"r1", "r2"}) {
    ASSERT_EQ(engine.call("recording.stop", {{"recordingId", id}})["success"], true);
    ASSERT_TRUE(engine.waitForEvent("recording.stateChanged", 30s, [id](const Json& data) {
      return data["recordingId"] == id && data["state"] == "stopped";
    }));
  }

  for (const Json& line : engine.logLines()) {
    EXPECT_EQ(line.value("message", "").find("Production failed"), std::string::npos) << line.dump();
  }
  for (const Json& data : engine.events("pipeline.error")) {
    EXPECT_NE(data.value("pipelineId", ""), "production") << data.dump();
  }
  for (const Json& data : engine.events("input.stateChanged")) {
    EXPECT_NE(data["state"], "error") << data.dump();
  }
  EXPECT_EQ(test::inputEntry(engine, "cam")["state"], "live");
  // Program's pictures never stopped: a slow Program skips a frame now and
  // then, a rebuilt one stops for a second.
  const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0));
  ASSERT_GE(records.size(), 2u);
  uint64_t longestGapNs = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    longestGapNs = std::max(longestGapNs, records[i].time - records[i - 1].time);
  }
  EXPECT_LT(longestGapNs, 500'000'000u);
  // The recording: a picture every frame or two throughout.
  const std::vector<uint64_t> times = test::videoTimestamps(path);
  ASSERT_GE(times.size(), 150u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_LE(times[i] - times[i - 1], 2 * kFrameNs + 1'000'000) << "after " << times[i - 1];
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PreviewEasing, ::testing::Values("gl", "cpu"));

}  // namespace
}  // namespace tolvan
