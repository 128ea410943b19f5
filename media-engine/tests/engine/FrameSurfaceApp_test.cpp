// Frame surfaces whose app fails them, through the real binary: nobody
// listening, an app that closes its socket, one that never reads (while
// another surface of the same picture keeps its pace), and a shutdown with
// a recording and a stuck surface running. The cases run in parallel, each
// in its own process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/FrameEngine.h"
#include "engine/RecordingEngine.h"
#include "support/TempDir.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FrameEngine;
using test::TestListener;
using Clock = std::chrono::steady_clock;

constexpr const char* kStopped = "Frame surface s stopped: The app stopped taking frames: ";

TEST(FrameSurfaceApp, NobodyListening) {
  FrameEngine rig;
  int port = 0;
  {
    TestListener gone;
    port = gone.port();
  }
  const auto asked = Clock::now();
  const Json answer = rig.engine->call(
      "surface.frames", {{"surfaceId", "s"}, {"port", port}, {"token", "tok"}}, 30s);
  EXPECT_LT(Clock::now() - asked, 6s);
  ASSERT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("Couldn't send frames to the app: ", 0),
            0u)
      << answer.dump();
  EXPECT_FALSE(rig.pipelineMade("frames-s"));
}

// One warning, then the surface is gone.
void endsWithOneWarning(FrameEngine& rig, std::chrono::milliseconds bound) {
  ASSERT_TRUE(rig.engine->waitForLog(kStopped, bound));
  ASSERT_TRUE(test::eventually([&] {
    return rig.engine->call("surface.stopFrames", {{"surfaceId", "s"}})["error"]["code"] ==
           "NOT_FOUND";
  }));
  // Anything its pipeline reported afterwards has arrived by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.warnings("Frame surface s stopped: ").size(), 1u);
}

TEST(FrameSurfaceApp, AnAppThatClosesItsSocket) {
  FrameEngine rig;
  rig.addInput("cam");
  TestListener listener({TestListener::Mode::CLOSE_AFTER_TOKEN});
  ASSERT_EQ(rig.frames("s", listener)["success"], true);
  endsWithOneWarning(rig, 15s);
}

TEST(FrameSurfaceApp, AnAppThatNeverReadsWhileAnotherKeepsPace) {
  FrameEngine rig;
  rig.addInput("cam");
  TestListener stuck({TestListener::Mode::NEVER_READ});
  TestListener reading;
  const auto started = Clock::now();
  ASSERT_EQ(rig.frames("s", stuck)["success"], true);
  ASSERT_EQ(rig.frames("other", reading, {{"fps", 10}})["success"], true);
  ASSERT_TRUE(test::waitForRecords(reading, 2));
  // Once its socket is full and a write has waited 5 s.
  endsWithOneWarning(rig, 60s);
  EXPECT_GE(Clock::now() - started, 5s);
  // Program's thread never waited for the stuck app: the other surface kept
  // its pace all along. A wait would show as a gap of 5 s; a busy machine
  // alone makes gaps of a few hundred milliseconds.
  const auto records = test::recordsOf(reading.received(0));
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_LT(records[i].time - records[i - 1].time, 2'000'000'000u) << i;
  }
}

TEST(FrameSurfaceApp, ShutdownWithARecordingAndAStuckSurface) {
  test::RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  ASSERT_EQ(engine.engine->call("input.addTestSignal", {{"inputId", "cam"}})["success"], true);
  test::TempDir dir;
  ASSERT_EQ(engine.start("rec", {{"path", dir.file("rec.mp4")}, {"container", "mp4"}})["success"],
            true);
  ASSERT_TRUE(engine.waitForState("rec", "recording"));
  TestListener stuck({TestListener::Mode::NEVER_READ});
  TestListener reading;
  for (const auto& [id, listener] : {std::pair{"stuck", &stuck}, std::pair{"reading", &reading}}) {
    const Json answer = engine.engine->call(
        "surface.frames", {{"surfaceId", id}, {"port", listener->port()}, {"token", "tok"}}, 30s);
    ASSERT_EQ(answer["success"], true) << answer.dump();
  }
  ASSERT_TRUE(test::waitForRecords(reading, 2));
  // Long enough for the stuck app's socket to fill.
  std::this_thread::sleep_for(2s);
  engine.engine->request("engine.shutdown");
  // Within the 5 s watchdog, which would exit with 5.
  EXPECT_EQ(engine.engine->waitForExit(10s), 0);
  EXPECT_TRUE(engine.engine->waitForLog("Recording rec finished at shutdown", 1s));
}

}  // namespace
}  // namespace tolvan
