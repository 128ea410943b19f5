// A recording through the real engine binary from its start to the file:
// the description that answers the start, statistics each second, pause and
// resume, the stop with its last statistics, what GStreamer's own tools read
// in the file, and Program and the mix let go 5 s after the last recording.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using test::eventually;
using test::RecordingEngine;
using test::TempDir;
using namespace std::chrono_literals;

// Both phrases must match the engine's log text. If that text were reworded, the zero counts
// halfway through the test would still pass, and only the later waits for the same phrases would
// fail.
constexpr const char* kProgramRetired = "nothing records Program and no native inputs are left";
constexpr const char* kMixRetired = "nothing records the program mix and no audio sources are left";

// Looks at the lines logged up to the moment of the call and doesn't wait, so zero means "not
// logged yet". A line without a "message" counts as an empty text and doesn't match.
size_t logsWith(const test::EngineProcess& engine, const std::string& text) {
  size_t count = 0;
  for (const Json& line : engine.logLines()) {
    if (line.value("message", "").find(text) != std::string::npos) ++count;
  }
  return count;
}

// True only for integers stored as unsigned: a counter sent as -1 or as 0.0 fails, though both are
// numbers.
bool isUnsigned(const Json& value) { return value.is_number_unsigned(); }

TEST(Recording, RecordsProgramToAFileAndLetsProgramGoFiveSecondsAfterTheLast) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  const std::string path = dir.file("program.mp4");

  const Json answer = engine.start("r1", {{"path", path}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const Json& described = answer["result"];
  // The counters must already be in the answer to the start, as unsigned integers, so a client can
  // read them before the first statistics arrive.
  for (const char* key : {"bytes", "durationMs", "videoFrames", "droppedFrames", "audioBuffers",
                          "droppedAudioBuffers", "duplicatedFrames", "rateDroppedFrames"}) {
    EXPECT_TRUE(isUnsigned(described[key])) << key << ": " << described.dump();
  }
  EXPECT_EQ(described["recordingId"], "r1");
  EXPECT_FALSE(described.contains("streamId"));
  // The timings belong to the last report after a stop, which is checked for them further down.
  EXPECT_FALSE(described.contains("stopTimings"));
  EXPECT_EQ(described["path"], path);
  EXPECT_EQ(described["error"], nullptr);
  EXPECT_EQ(described["container"], "mp4");
  EXPECT_EQ(described["fit"], "fit");
  EXPECT_EQ(described["width"], 320);
  EXPECT_EQ(described["height"], 180);
  EXPECT_EQ(described["video"]["codec"], "h264");
  EXPECT_EQ(described["video"]["framerate"], "30/1");
  EXPECT_EQ(described["video"]["bitrateKbps"], 12000);
  EXPECT_EQ(described["video"]["encoder"]["element"], "x264enc");
  EXPECT_EQ(described["plans"][0]["element"], "x264enc");
  EXPECT_EQ(described["plans"][0]["profile"], "high");
  // The encoder in use is the first plan, and the list of failed plans is empty, so no fallback
  // took place.
  EXPECT_EQ(described["video"]["encoder"], described["plans"][0]);
  EXPECT_EQ(described["audio"],
            Json({{"codec", "aac"}, {"encoder", "avenc_aac"}, {"bitrateKbps", 320}}));
  EXPECT_EQ(described["failedPlans"], Json::array());
  EXPECT_TRUE(described["pipeline"].is_object());

  const auto recording = engine.waitForState("r1", "recording");
  ASSERT_TRUE(recording);
  EXPECT_EQ((*recording)["path"], path);
  // Statistics each second, counting up.
  ASSERT_TRUE(eventually([&] { return engine.stats("r1").size() >= 3; }, 20s));
  // The two references below point into this vector, so it must stay unchanged while they are
  // used. Waiting for three reports also makes the index size() - 2 valid.
  std::vector<Json> ticks = engine.stats("r1");
  const Json& last = ticks.back();
  const Json& before = ticks[ticks.size() - 2];
  EXPECT_GT(last["videoFrames"], before["videoFrames"]);
  EXPECT_GT(last["durationMs"], before["durationMs"]);
  EXPECT_GT(last["audioBuffers"], before["audioBuffers"]);
  EXPECT_GT(last["bytes"], 0u);
  EXPECT_EQ(last["videoProfile"], "high");

  // The return type is deduced without a reference, so this hands back a copy that outlives the
  // temporary reply it was read from.
  const auto applied = [](const Json& reply) { return reply["result"]["applied"]; };
  EXPECT_EQ(applied(engine.control("recording.pause", "r1")), true);
  EXPECT_EQ(applied(engine.control("recording.pause", "r1")), false) << "already paused";
  ASSERT_TRUE(engine.waitForState("r1", "paused"));
  EXPECT_EQ(applied(engine.control("recording.resume", "r1")), true);
  EXPECT_EQ(applied(engine.control("recording.resume", "r1")), false) << "already recording";
  // A repeated stop still reports applied, unlike a repeated pause or resume, which reports false
  // because nothing changed.
  EXPECT_EQ(applied(engine.control("recording.stop", "r1")), true);
  EXPECT_EQ(applied(engine.control("recording.stop", "r1")), true) << "already stopping";
  ASSERT_TRUE(engine.waitForState("r1", "stopped"));
  // The list is exact, so it also proves that the repeated commands above added no state of their
  // own.
  EXPECT_EQ(engine.states("r1"),
            (std::vector<std::string>{"recording", "paused", "recording", "stopping", "stopped"}));

  // One last report of this recording alone, with the stop's timings.
  ASSERT_TRUE(eventually([&] {
    const auto alone = engine.stats("r1", true);
    return !alone.empty() && alone.back()["state"] == "stopped";
  }));
  const Json final = engine.stats("r1", true).back();
  for (const char* timing : {"callMs", "fileFinishedMs", "releasedMs"}) {
    EXPECT_TRUE(final["stopTimings"][timing].is_number()) << final.dump();
  }
  // The recording may still be listed when its "stopped" state arrives, so this polls until it is
  // gone.
  EXPECT_TRUE(eventually(
      [&] { return engine.engine->call("recording.getState")["result"]["recordings"].empty(); }));

  // A start within the 5 s keeps Program and the mix.
  const auto stoppedAt = std::chrono::steady_clock::now();
  const Json second = engine.start("r2", {{"path", dir.file("second.mp4")}});
  ASSERT_EQ(second["success"], true) << second.dump();
  ASSERT_TRUE(engine.waitForState("r2", "recording"));
  // Past the 5 s: a span that shows nothing retires, not a wait for an event.
  std::this_thread::sleep_until(stoppedAt + 6s);
  // By now more than 5 s have passed since r1 stopped. A countdown that r2's start had failed to
  // cancel would have logged its line.
  EXPECT_EQ(logsWith(*engine.engine, kProgramRetired), 0u);
  EXPECT_EQ(logsWith(*engine.engine, kMixRetired), 0u);
  engine.control("recording.stop", "r2");
  ASSERT_TRUE(engine.waitForState("r2", "stopped"));
  // Taken once the state has reached the test, a little after the engine's own stop. The wait
  // measured from here can therefore come out just under 5 s, which is why the lower bound is 4500
  // ms.
  const auto lastStopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.engine->waitForLog(kProgramRetired, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - lastStopped, 4500ms);
  ASSERT_TRUE(engine.engine->waitForLog(kMixRetired, 30s));

  const test::MediaInfo info = test::discover(path);
  ASSERT_TRUE(info.ok) << info.output;
  ASSERT_EQ(info.video.size(), 1u) << info.output;
  ASSERT_EQ(info.audio.size(), 1u) << info.output;
  EXPECT_EQ(info.video[0]["name"], "video/x-h264");
  EXPECT_EQ(info.video[0]["width"], 320);
  EXPECT_EQ(info.video[0]["height"], 180);
  EXPECT_EQ(info.audio[0]["name"], "audio/mpeg");
  // The reported milliseconds become seconds: 4200 ms asks for a file of 3.9 to 4.5 s. As r1 was
  // paused on the way, the report and the file must also treat the pause alike.
  EXPECT_NEAR(info.durationS, final["durationMs"].get<double>() / 1000.0, 0.3) << info.output;
  EXPECT_EQ(engine.shutdown(), 0);
}

}  // namespace
}  // namespace tolvan
