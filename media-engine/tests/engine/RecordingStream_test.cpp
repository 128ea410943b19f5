// Streams through the real engine binary to a stand-in for the app's
// listener: the bytes it reports against those that arrived, what
// GStreamer's own tools read in them, a live bitrate change, raw Matroska
// for an encoder outside the engine, and both kinds side by side in the
// state and diagnostics answers.
#include <gtest/gtest.h>

#include <string>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"
#include "support/TestListener.h"

namespace tolvan {
namespace {

using test::eventually;
using test::RecordingEngine;
using test::TempDir;
using test::TestListener;
using namespace std::chrono_literals;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// What arrived on a connection after its token line.
size_t bodyBytes(const TestListener& listener, size_t index) {
  const std::string received = listener.received(index);
  const size_t line = received.find('\n');
  return line == std::string::npos ? 0 : received.size() - line - 1;
}

// What GStreamer's own tools read in a connection's bytes after its token
// line: the container and one video and one audio track of these kinds.
void expectReceived(const TestListener& listener, size_t index, const TempDir& dir,
                    const char* container, const char* video, const char* audio) {
  const std::string path = dir.file("received-" + std::to_string(index));
  ASSERT_TRUE(listener.saveBody(index, path));
  const test::MediaInfo info = test::discover(path);
  ASSERT_TRUE(info.ok) << info.output;
  EXPECT_EQ(info.container.value("name", ""), container);
  ASSERT_EQ(info.video.size(), 1u) << info.output;
  ASSERT_EQ(info.audio.size(), 1u) << info.output;
  EXPECT_EQ(info.video[0]["name"], video);
  EXPECT_EQ(info.audio[0]["name"], audio);
}

TEST(RecordingStream, StreamsFlvToTheAppBesideARecordingAndRawMatroskaForAnExternalEncoder) {
  RecordingEngine engine;
  TestListener listener;
  ASSERT_TRUE(engine.ready());
  TempDir dir;

  const Json answer = engine.startStream(
      "s1", {{"port", listener.port()}, {"token", kToken}, {"videoBitrateKbps", 1500}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["streamId"], "s1");
  EXPECT_FALSE(answer["result"].contains("path"));
  EXPECT_EQ(answer["result"]["container"], "flv");
  const Json recording =
      engine.start("rec", {{"path", dir.file("beside.mkv")}, {"container", "mkv"}});
  ASSERT_EQ(recording["success"], true) << recording.dump();
  ASSERT_TRUE(engine.waitForState("s1", "recording"));
  ASSERT_TRUE(engine.waitForState("rec", "recording"));

  // Each kind answers only to its own commands.
  EXPECT_EQ(engine.control("recording.stop", "s1")["error"]["message"], "No recording s1");
  EXPECT_EQ(
      engine.engine->call("stream.setBitrate",
                          {{"streamId", "rec"}, {"videoBitrateKbps", 900}})["error"]["message"],
      "No stream output rec");
  const Json bitrate =
      engine.engine->call("stream.setBitrate", {{"streamId", "s1"}, {"videoBitrateKbps", 900}});
  EXPECT_EQ(bitrate["result"],
            Json({{"streamId", "s1"}, {"applied", true}, {"videoBitrateKbps", 900}}));

  const Json state = engine.engine->call("recording.getState")["result"];
  ASSERT_EQ(state["streams"].size(), 1u) << state.dump();
  ASSERT_EQ(state["recordings"].size(), 1u) << state.dump();
  EXPECT_EQ(state["streams"][0]["streamId"], "s1");
  EXPECT_EQ(state["streams"][0]["video"]["bitrateKbps"], 900);
  EXPECT_EQ(state["recordings"][0]["recordingId"], "rec");
  const Json diagnostics = engine.engine->call("diagnostics.get")["result"]["recordings"];
  EXPECT_EQ(diagnostics["streams"].size(), 1u);
  EXPECT_EQ(diagnostics["recordings"].size(), 1u);
  // A tick with both kinds sends both events.
  ASSERT_TRUE(
      eventually([&] { return !engine.stats("s1").empty() && !engine.stats("rec").empty(); }));

  ASSERT_TRUE(eventually([&] { return bodyBytes(listener, 0) > 20000; }, 30s));
  EXPECT_EQ(engine.control("stream.stop", "s1")["result"],
            Json({{"streamId", "s1"}, {"applied", true}}));
  ASSERT_TRUE(engine.waitForState("s1", "stopped"));
  ASSERT_TRUE(eventually([&] {
    const auto alone = engine.stats("s1", true);
    return !alone.empty() && alone.back()["state"] == "stopped";
  }));
  ASSERT_TRUE(eventually([&] { return listener.ended(0); }));
  EXPECT_EQ(engine.stats("s1", true).back()["bytes"], bodyBytes(listener, 0));
  EXPECT_EQ(listener.received(0).substr(0, 33), std::string(kToken) + "\n");
  expectReceived(listener, 0, dir, "video/x-flv", "video/x-h264", "audio/mpeg");

  // With only streams left, the statistics come as "stream.stats" alone.
  engine.control("recording.stop", "rec");
  ASSERT_TRUE(eventually(
      [&] { return engine.engine->call("recording.getState")["result"]["recordings"].empty(); }));
  const size_t streamsOnly = engine.engine->messageCount();

  // An encoder outside the engine gets raw pictures and PCM in Matroska.
  const Json external = engine.startStream(
      "s2", {{"port", listener.port()}, {"token", kToken}, {"encoder", "external"}});
  ASSERT_EQ(external["success"], true) << external.dump();
  EXPECT_EQ(external["result"]["container"], "mkv");
  ASSERT_TRUE(engine.waitForState("s2", "recording"));
  ASSERT_TRUE(eventually([&] { return bodyBytes(listener, 1) > 1000000; }, 30s));
  ASSERT_TRUE(engine.engine->waitForEvent("stream.stats", 10s, {}, streamsOnly));
  EXPECT_FALSE(engine.engine->waitForEvent("recording.stats", 0ms, {}, streamsOnly));
  engine.control("stream.stop", "s2");
  ASSERT_TRUE(engine.waitForState("s2", "stopped"));
  ASSERT_TRUE(eventually([&] { return listener.ended(1); }));
  expectReceived(listener, 1, dir, "video/x-matroska", "video/x-raw", "audio/x-raw");
  EXPECT_EQ(engine.shutdown(), 0);
}

}  // namespace
}  // namespace tolvan
