// The recording manager's refusals through the real engine binary, each with
// its code, message and recoverable flag: ids taken by a running or a
// waiting start of either kind, what the registry lacks, a Program that
// never comes up, a source or bus that isn't there, a file that can't be
// written, and encoders still being tested.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"
#include "support/TestListener.h"

namespace tolvan {
namespace {

using test::RecordingEngine;
using test::startRefusal;
using test::TempDir;
using test::TestListener;
using namespace std::chrono_literals;

// Thirty-two hex digits, comfortably above the sixteen that stream starts and external recordings
// need, so no refusal below can come from the token.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// Builds the same three keys that startRefusal returns, so one comparison covers code, message and
// flag. A start that wrongly succeeds comes back from startRefusal whole and fails the comparison
// with its full answer printed.
Json refused(const char* code, const std::string& message, bool recoverable) {
  return {{"code", code}, {"message", message}, {"recoverable", recoverable}};
}

TEST(RecordingManager, WithoutAnAacEncoderRecordingsAreToldToChoosePcm) {
  RecordingEngine::Options options;
  options.profile = "recording-no-aac";
  // Leaving out libav takes avenc_aac away while x264 and the muxers stay, so the missing AAC
  // encoder is what stops the default recording. The test doesn't wait for ready(), so these
  // refusals must read the same whether or not the probes have ended.
  options.plugins = test::recordingPlugins({"libav"});
  RecordingEngine engine(options);
  TempDir dir;
  EXPECT_EQ(
      startRefusal(engine.start("r1", {{"path", dir.file("a.mp4")}})),
      refused("NOT_FOUND", "No AAC encoder is installed — choose PCM audio (MOV or MKV)", false));
  // Same cause, but a stream's message has to come without the advice to choose PCM.
  EXPECT_EQ(startRefusal(engine.startStream("s1", {{"port", 5000}, {"token", kToken}})),
            refused("NOT_FOUND", "No AAC encoder is installed", false));
  // This request lacks an AAC encoder too, yet the scene is what gets reported: the source is
  // looked up before the audio encoder.
  EXPECT_EQ(startRefusal(engine.start(
                "r2", {{"path", dir.file("a.mp4")}, {"source", "scene"}, {"sceneId", "studio"}})),
            refused("NOT_FOUND", "No scene studio", false));
  EXPECT_EQ(engine.shutdown(), 0);
}

// Without a compositor of either backend Program never comes up: starts wait 3 s, then fail
// as worth retrying; one still waiting at shutdown is never answered.
TEST(RecordingManager, StartsWaitingForProgramFailAfterThreeSecondsOrGoUnansweredAtShutdown) {
  RecordingEngine::Options options;
  options.profile = "recording-no-compositor";
  options.plugins = test::recordingPlugins({"compositor", "opengl"});
  RecordingEngine engine(options);
  TempDir dir;
  // Taken before the first request goes out, so the time measured below can't come out shorter
  // than the engine's own wait.
  const auto sent = std::chrono::steady_clock::now();
  // Uses request() instead of start(), which would block until the answer: the checks below have
  // to run while this start is still waiting.
  const std::string waiting = engine.engine->request(
      "recording.start", {{"recordingId", "r1"}, {"path", dir.file("a.mp4")}});
  const std::string waitingStream = engine.engine->request(
      "stream.start", {{"streamId", "s1"}, {"port", 5000}, {"token", kToken}});
  // The id of a waiting start is taken, whatever the kind.
  EXPECT_EQ(startRefusal(engine.startStream("r1", {{"port", 5000}, {"token", kToken}})),
            refused("BAD_REQUEST", "A recording with id r1 is already running", false));
  // The stop is refused and doesn't cancel the waiting start either, which still gets its own
  // answer below.
  EXPECT_EQ(engine.control("recording.stop", "r1")["error"]["message"], "No recording r1")
      << "a waiting start has no recorder yet";

  const auto answer = engine.engine->waitForResponse(waiting, 30s);
  ASSERT_TRUE(answer);
  // 2900 ms leaves 100 ms of slack under the 3 s wait. An engine that refused at once, without
  // giving Program its time, would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2900ms);
  EXPECT_EQ(
      startRefusal(*answer),
      refused("PIPELINE_START_FAILED",
              "Program couldn't start in the media engine, so there's nothing to record", true));
  // This start was sent right after r1 and waits alongside it, so its time isn't measured again.
  // The message differs from r1's in its last word.
  const auto streamAnswer = engine.engine->waitForResponse(waitingStream, 30s);
  ASSERT_TRUE(streamAnswer);
  EXPECT_EQ(
      startRefusal(*streamAnswer),
      refused("PIPELINE_START_FAILED",
              "Program couldn't start in the media engine, so there's nothing to stream", true));

  // Shutdown follows at once, well inside the 3 s that this start would wait.
  const std::string unanswered = engine.engine->request(
      "recording.start", {{"recordingId", "r2"}, {"path", dir.file("b.mp4")}});
  EXPECT_EQ(engine.shutdown(), 0);
  // Looked through after the engine has exited, when no late answer can still be sent. Messages
  // without an id read as an empty string.
  for (const Json& message : engine.engine->messages()) {
    EXPECT_NE(message.value("id", ""), unanswered) << message.dump();
  }
}

TEST(RecordingManager, RefusesMissingSourcesBusesAndFilesAndIdsTakenByEitherKind) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  // The refused starts here all use the id r1. If one of them kept the id, the next would answer
  // "already running" instead of its own error.
  EXPECT_EQ(startRefusal(engine.start("r1", {{"path", dir.file("p.mp4")}, {"source", "portrait"}})),
            refused("NOT_FOUND", "Portrait Program isn't on in the media engine", false));
  const Json bus =
      startRefusal(engine.start("r1", {{"path", dir.file("b.mp4")}, {"audioBus", "aux9"}}));
  EXPECT_EQ(bus["code"], "NOT_FOUND");
  EXPECT_NE(bus["message"].get<std::string>().find("aux9"), std::string::npos) << bus;
  const std::string unwritable = dir.file("missing/folder/w.mp4");
  // The folder doesn't exist, so the file can't be created. Just the beginning of the message is
  // compared, up to the colon and blank; what follows is left open.
  const Json write = startRefusal(engine.start("r1", {{"path", unwritable}}));
  EXPECT_EQ(write["code"], "PIPELINE_START_FAILED");
  EXPECT_EQ(write["message"].get<std::string>().rfind("Couldn't write to " + unwritable + ": ", 0),
            0u)
      << write;
  EXPECT_EQ(write["recoverable"], false);
  // None of them left a recorder behind.
  EXPECT_EQ(engine.engine->call("recording.getState")["result"]["recordings"], Json::array());

  const Json started = engine.start("dup", {{"path", dir.file("dup.mp4")}});
  ASSERT_EQ(started["success"], true) << started.dump();
  // The message names the kind that holds the id, not the kind that asks for it, so the same
  // refusal is expected for the second recording and for the stream.
  const Json taken = refused("BAD_REQUEST", "A recording with id dup is already running", false);
  EXPECT_EQ(startRefusal(engine.start("dup", {{"path", dir.file("other.mp4")}})), taken);
  EXPECT_EQ(startRefusal(engine.startStream("dup", {{"port", 5000}, {"token", kToken}})), taken);
  // "dup" is still recording here, so this also checks that the engine exits with 0 while a
  // recording runs.
  EXPECT_EQ(engine.shutdown(), 0);
}

// Each source is recorded at its own size unless the request gives one.
TEST(RecordingManager, SourcesAreRecordedAtTheirSizeOrTheOneAskedFor) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.ready());
  // Has to come before the portrait start, which would otherwise be refused as in the test above.
  ASSERT_EQ(
      engine.engine->call("production.setPortrait", {{"width", 180}, {"height", 320}})["success"],
      true);
  TempDir dir;
  struct Case {
    const char* id;
    Json params;
    int width;
    int height;
  };
  // The preview takes the engine's default 320x180 and the portrait its own 180x320. "scaled"
  // names no source and asks for 256x144.
  const std::vector<Case> cases = {
      {"preview", {{"source", "preview"}}, 320, 180},
      {"portrait", {{"source", "portrait"}}, 180, 320},
      {"scaled", {{"width", 256}, {"height", 144}}, 256, 144},
  };
  // All three are started before any is stopped, so they run side by side and a size leaking from
  // one to another would show.
  for (const Case& c : cases) {
    Json params = c.params;
    params["path"] = dir.file(std::string(c.id) + ".mp4");
    const Json answer = engine.start(c.id, params);
    ASSERT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["width"], c.width) << c.id;
    EXPECT_EQ(answer["result"]["height"], c.height) << c.id;
  }
  // Stopping waits for "recording", because a recording ended before its first picture may leave
  // no file to measure.
  for (const Case& c : cases) {
    ASSERT_TRUE(engine.waitForState(c.id, "recording")) << c.id << "\n" << engine.history(c.id);
    EXPECT_EQ(engine.control("recording.stop", c.id)["result"]["applied"], true);
  }
  // The answers above gave the size the engine promised; here it is read from the finished file,
  // once "stopped" has arrived.
  for (const Case& c : cases) {
    ASSERT_TRUE(engine.waitForState(c.id, "stopped")) << c.id;
    const test::MediaInfo info = test::discover(dir.file(std::string(c.id) + ".mp4"));
    ASSERT_EQ(info.video.size(), 1u) << info.output;
    EXPECT_EQ(info.video[0]["width"], c.width) << c.id;
    EXPECT_EQ(info.video[0]["height"], c.height) << c.id;
  }
  EXPECT_EQ(engine.shutdown(), 0);
}

// With the whole registry the probes take a while: a hardware encoder is
// "BUSY" until they end, then there is none on this machine.
TEST(RecordingManager, AHardwareEncoderIsBusyWhileProbingThenMissing) {
  RecordingEngine::Options options;
  // With this set, the constructor applies no registry profile, so the options' profile and plugin
  // list have no effect.
  options.fullRegistry = true;
  // The gpu request gives no size, so this one returns in the last refusal as "1920x1080".
  options.width = 1920;
  options.height = 1080;
  RecordingEngine engine(options);
  TempDir dir;
  const Json gpu = {{"path", dir.file("gpu.mp4")}, {"encoder", "gpu"}};
  // Sent before ready() on purpose: the answer depends on the probes still running.
  EXPECT_EQ(startRefusal(engine.start("r1", gpu)),
            refused("BUSY",
                    "The media engine is still testing this PC's encoders — try again in a few "
                    "seconds",
                    true));
  // An encoder outside the engine needs none of them.
  TestListener listener;
  // Has to succeed before ready(), right after the gpu request was told "BUSY". It gives its own
  // small size instead of taking Program's 1920x1080.
  const Json external = engine.start("ext", {{"path", dir.file("ext.mkv")},
                                             {"encoder", "external"},
                                             {"port", listener.port()},
                                             {"token", kToken},
                                             {"width", 320},
                                             {"height", 180}});
  EXPECT_EQ(external["success"], true) << external.dump();
  EXPECT_EQ(engine.control("recording.stop", "ext")["result"]["applied"], true);
  ASSERT_TRUE(engine.ready());
  // The very same request as before, now with a final answer: the code changes and "recoverable"
  // turns false, since trying again wouldn't help.
  EXPECT_EQ(
      startRefusal(engine.start("r1", gpu)),
      refused("NOT_FOUND", "No working hardware H.264 encoder for 1920x1080 on this PC", false));
  EXPECT_EQ(engine.shutdown(), 0);
}

}  // namespace
}  // namespace tolvan
