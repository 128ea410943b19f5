// Recordings when the engine ends through the real binary: a shutdown
// request and SIGTERM finish every file (a stop sent with the request
// too), and SIGKILL leaves MP4 and MOV files that lose only their last
// seconds. Each case runs in a process of its own, in parallel.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"
#include "support/RunProcess.h"

namespace tolvan {
namespace {

using test::RecordingEngine;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Running {
  std::string id;
  std::string path;
  Clock::time_point recordingAt;
};

// Starts one recording per container and waits until each records.
std::vector<Running> startRecordings(RecordingEngine& engine, const TempDir& dir,
                                     const std::vector<std::string>& containers) {
  std::vector<Running> out;
  for (const std::string& container : containers) {
    const std::string id = "rec-" + container + "-" + std::to_string(out.size());
    const std::string path = dir.file(id + "." + container);
    const Json answer = engine.start(id, {{"path", path}, {"container", container}});
    EXPECT_EQ(answer["success"], true) << answer.dump();
    out.push_back({id, path, {}});
  }
  for (Running& recording : out) {
    EXPECT_TRUE(engine.waitForState(recording.id, "recording")) << engine.history(recording.id);
    recording.recordingAt = Clock::now();
  }
  return out;
}

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// Decodes every track of the file to its end; the tool's output when that
// fails, else empty.
std::string decodeFailure(const std::string& path) {
  gchar* launch = g_find_program_in_path("gst-launch-1.0");
  const std::string tool = launch ? launch : "gst-launch-1.0";
  g_free(launch);
  const test::ProcessResult result =
      test::runProcess({tool, "filesrc", "location=" + path, "!", "decodebin", "name=d", "d.", "!",
                        "queue", "!", "fakesink", "d.", "!", "queue", "!", "fakesink"},
                       {}, 60s);
  if (result.status == 0 && result.out.find("ERROR") == std::string::npos) return "";
  return result.out + result.err;
}

void expectBothTracks(const test::MediaInfo& info) {
  ASSERT_TRUE(info.ok) << info.output;
  EXPECT_EQ(info.video.size(), 1u) << info.output;
  EXPECT_EQ(info.audio.size(), 1u) << info.output;
}

// Ends the engine with `end` while two recordings run, and a third one
// that is asked to stop just before when `stopAThird`; every file is
// finished and holds at least the time it recorded.
void finishesEveryFile(const std::function<void(RecordingEngine&)>& end, bool stopAThird) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  std::vector<std::string> containers = {"mp4", "mov"};
  if (stopAThird) containers.push_back("mp4");
  const std::vector<Running> recordings = startRecordings(engine, dir, containers);
  ASSERT_EQ(recordings.size(), containers.size());
  // A span of recording, not a wait for an event.
  std::this_thread::sleep_for(3s);
  if (stopAThird) engine.engine->request("recording.stop", {{"recordingId", recordings[2].id}});
  const auto endedAt = Clock::now();
  end(engine);
  ASSERT_EQ(engine.engine->waitForExit(30s), 0);
  for (size_t i = 0; i < recordings.size(); ++i) {
    const Running& recording = recordings[i];
    // The one being stopped may have finished on its own first.
    if (i < 2) {
      EXPECT_TRUE(
          engine.engine->waitForLog("Recording " + recording.id + " finished at shutdown", 1s))
          << recording.id;
    }
    const test::MediaInfo info = test::discover(recording.path);
    expectBothTracks(info);
    EXPECT_GE(info.durationS, seconds(endedAt - recording.recordingAt)) << info.output;
  }
}

TEST(RecordingShutdown, ARequestFinishesEveryFileEvenOneBeingStopped) {
  finishesEveryFile([](RecordingEngine& engine) { engine.engine->request("engine.shutdown"); },
                    true);
}

TEST(RecordingShutdown, SigtermFinishesEveryFile) {
  finishesEveryFile([](RecordingEngine& engine) { engine.engine->signal(SIGTERM); }, false);
}

TEST(RecordingShutdown, AfterSigkillMp4AndMovLoseOnlyTheirLastSeconds) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  const std::vector<Running> recordings = startRecordings(engine, dir, {"mp4", "mov"});
  // Past the first index rewrites: a span of recording, not a wait.
  std::this_thread::sleep_for(7s);
  const auto killedAt = Clock::now();
  engine.engine->signal(SIGKILL);
  ASSERT_TRUE(engine.engine->waitForExit(30s));
  for (const Running& recording : recordings) {
    const test::MediaInfo info = test::discover(recording.path);
    expectBothTracks(info);
    EXPECT_GE(info.durationS, seconds(killedAt - recording.recordingAt) - 4.0) << info.output;
    EXPECT_EQ(decodeFailure(recording.path), "") << recording.id;
  }
}

}  // namespace
}  // namespace tolvan
