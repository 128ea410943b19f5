// Preview's rate eased and restored while Program runs slow and is recorded,
// through the real engine binary on each composition backend. Every composed
// frame holds one lock for 50 ms: Preview and Program together get 20
// frames a second, so the engine eases Preview; a recording of Preview,
// which takes it at its full rate, restores it; stopped, Preview is eased
// again, and restored again. No change may fail or rebuild production, stop
// Program's pictures, leave Program's recording without them or fail the
// input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/FrameEngine.h"
#include "engine/RecordingEngine.h"
#include "support/EngineCalls.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::TempDir;
using test::TestListener;
using namespace std::chrono_literals;

class PreviewEasing : public ::testing::TestWithParam<const char*> {};

TEST_P(PreviewEasing, NeitherEasingNorRestoringTouchesProgramOrItsRecording) {
  EngineOptions options;
  options.env = test::registryProfileEnv("recording", test::recordingPlugins());
  options.leanRegistry = false;
  options.env["TOLVAN_ENGINE_COMPOSITION"] = GetParam();
  options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = "gpu-ms=50";
  EngineProcess engine(std::move(options));
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  // A picture big enough that composing it takes a while: a change of rate
  // then often meets a picture on its way.
  test::okResult(engine, "production.configure", {{"width", 640}, {"height", 360}});
  ASSERT_TRUE(engine.waitForEvent("capabilities.ready", test::kProbes));
  test::okResult(engine, "input.addTestSignal",
                 {{"inputId", "cam"}, {"width", 320}, {"height", 180}});
  ASSERT_TRUE(test::waitForInputState(engine, "cam", "live", 30s));
  test::okResult(engine, "production.setProgram", {{"inputId", "cam"}});
  ASSERT_TRUE(engine.waitForLog("Production running on the " + std::string(GetParam()) + " backend"));

  TempDir dir;
  const std::string path = dir.file("program.mp4");
  const Json started = engine.call(
      "recording.start", {{"recordingId", "r1"}, {"path", path}, {"width", 320}, {"height", 180}},
      30s);
  ASSERT_EQ(started["success"], true) << started.dump();
  TestListener listener;
  const Json watched = engine.call("surface.frames", {{"surfaceId", "program"},
                                                      {"port", listener.port()},
                                                      {"token", "tok"},
                                                      {"width", 160},
                                                      {"height", 90}},
                                   30s);
  ASSERT_EQ(watched["success"], true) << watched.dump();

  // Eased, then restored at once by a recording of Preview, which takes it
  // at its full rate; eased again once that recording stopped, and restored
  // again.
  auto lines = [&engine](const std::string& text) {
    size_t count = 0;
    for (const Json& line : engine.logLines()) {
      count += line.value("message", "").find(text) != std::string::npos;
    }
    return count;
  };
  for (size_t cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::string id = "preview-" + std::to_string(cycle);
    ASSERT_TRUE(test::eventually([&] { return lines("Preview at 15 fps (Program at ") > cycle; },
                                 60s));
    const size_t restores = lines("Preview at 30 fps (");
    const Json preview = engine.call(
        "recording.start",
        {{"recordingId", id},
         {"source", "preview"},
         {"path", dir.file(id + ".mp4")},
         {"width", 320},
         {"height", 180}},
        30s);
    ASSERT_EQ(preview["success"], true) << preview.dump();
    ASSERT_TRUE(test::eventually([&] { return lines("Preview at 30 fps (") > restores; }, 30s));
    const size_t watchedFrames = test::recordsOf(listener.received(0)).size();
    EXPECT_TRUE(test::eventually(
        [&] { return test::recordsOf(listener.received(0)).size() >= watchedFrames + 10; }))
        << "Program goes on after the restore";
    ASSERT_EQ(engine.call("recording.stop", {{"recordingId", id}})["success"], true);
  }
  ASSERT_EQ(engine.call("recording.stop", {{"recordingId", "r1"}})["success"], true);
  ASSERT_TRUE(engine.waitForEvent("recording.stateChanged", 30s, [](const Json& data) {
    return data["recordingId"] == "r1" && data["state"] == "stopped";
  }));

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
  // Program's pictures never stopped: a slow Program on a busy machine skips
  // a few frames now and then, a rebuilt one stops for more than a second.
  const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0));
  ASSERT_GE(records.size(), 2u);
  uint64_t longestGapNs = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    longestGapNs = std::max(longestGapNs, records[i].time - records[i - 1].time);
  }
  std::printf("[ info ] %s: %llu ms the longest gap between Program's frames\n", GetParam(),
              static_cast<unsigned long long>(longestGapNs / 1'000'000));
  EXPECT_LT(longestGapNs, 900'000'000u);

  // The recording took Program's pictures throughout. Its frame-rate
  // element repeats the last picture over any gap, so the file's timestamps
  // show none; what shows is how many pictures it took between its reports,
  // one a second. Program composes about 10 a second here: a busy machine
  // costs a third of them in two seconds now and then, a production rebuilt
  // under it (Program away for more than a second) more than half. Pictures
  // the recorder dropped are not taken: Program's pictures that come all at
  // once after a stop overflow its entry, and the file repeats over them as
  // over the stop.
  std::vector<Json> reports;
  for (const Json& data : engine.events("recording.stats")) {
    const Json& r1 = data["recordings"].value("r1", Json());
    if (r1.is_object() && r1["state"] == "recording") reports.push_back(r1);
  }
  ASSERT_GE(reports.size(), 6u);
  const auto taken = [&reports](size_t i) { return reports[i]["videoFrames"].get<int64_t>(); };
  std::vector<int64_t> windows;
  for (size_t i = 2; i < reports.size(); ++i) windows.push_back(taken(i) - taken(i - 2));
  std::vector<int64_t> sorted = windows;
  std::sort(sorted.begin(), sorted.end());
  const int64_t typical = sorted[sorted.size() / 2];
  std::string taking;
  for (const int64_t window : windows) taking += " " + std::to_string(window);
  std::printf("[ info ] %s: pictures the recording took in each two seconds:%s\n", GetParam(),
              taking.c_str());
  EXPECT_GE(2 * sorted.front(), typical)
      << "Program stopped giving its recording pictures; in each two seconds:" << taking;
}

INSTANTIATE_TEST_SUITE_P(Backends, PreviewEasing, ::testing::Values("gl", "cpu"));

}  // namespace
}  // namespace tolvan
