// An app that stops reading what the engine writes, through the real
// binary over a pipe of one page: the engine goes on (heartbeats, requests,
// the recording), sheds only periodic events and says how many, and a
// SIGTERM still ends it in time with a finished file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using test::RecordingEngine;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// A test signal on Program, a test tone, and a recording of both; returns
// when it records.
class RecordingShow {
 public:
  RecordingShow() : engine_(options()) {}

  bool start(const std::string& path) {
    if (!engine_.ready()) return false;
    auto& e = *engine_.engine;
    for (const auto& [command, params] : std::vector<std::pair<std::string, Json>>{
             {"input.addTestSignal", {{"inputId", "sig"}, {"width", 320}, {"height", 180}}},
             {"production.setProgram", {{"inputId", "sig"}}},
             {"audio.addSource", {{"sourceId", "tone"}, {"testTone", Json::object()}}}}) {
      const Json answer = e.call(command, params);
      if (answer["success"] != true) {
        ADD_FAILURE() << command << ": " << answer.dump();
        return false;
      }
    }
    const Json answer = engine_.start("r", {{"path", path}});
    if (answer["success"] != true) {
      ADD_FAILURE() << answer.dump();
      return false;
    }
    if (!engine_.waitForState("r", "recording")) return false;
    recordingAt = Clock::now();
    return true;
  }

  test::EngineProcess& engine() { return *engine_.engine; }
  RecordingEngine& recording() { return engine_; }
  Clock::time_point recordingAt;

 private:
  static RecordingEngine::Options options() {
    RecordingEngine::Options o;
    o.smallOutputBuffer = true;
    return o;
  }
  RecordingEngine engine_;
};

int64_t heartbeatSeq(const Json& data) { return data["seq"].get<int64_t>(); }

// The file holds pictures and sound for at least `span` seconds, without a
// missing stretch (a loaded machine may skip a few pictures, no more).
void expectCovers(const std::string& path, double span) {
  const test::MediaInfo info = test::discover(path);
  ASSERT_TRUE(info.ok) << info.output;
  EXPECT_EQ(info.video.size(), 1u) << info.output;
  EXPECT_EQ(info.audio.size(), 1u) << info.output;
  EXPECT_GE(info.durationS, span) << info.output;
  const std::vector<uint64_t> stamps = test::videoTimestamps(path);
  ASSERT_GT(stamps.size(), 1u);
  uint64_t gap = 0;
  for (size_t i = 1; i < stamps.size(); ++i) gap = std::max(gap, stamps[i] - stamps[i - 1]);
  EXPECT_LT(gap, 2'000'000'000u) << "no stretch of the recording is missing";
}

// The case: a whole minute without reading.
TEST(StalledApp, AMinuteWithoutReadingLeavesTheShowRunningAndEveryRequestAnswered) {
  constexpr auto kStall = 60s;
  RecordingShow show;
  TempDir dir;
  const std::string path = dir.file("show.mp4");
  ASSERT_TRUE(show.start(path));
  test::EngineProcess& engine = show.engine();
  ASSERT_TRUE(engine.waitForEvent("engine.heartbeat"));
  const int64_t seqBefore = heartbeatSeq(engine.events("engine.heartbeat").back());

  engine.pauseReading();
  const size_t mark = engine.messageCount();
  std::vector<std::string> asked;
  const auto pausedAt = Clock::now();
  // The app's requests go on while it reads nothing.
  while (Clock::now() - pausedAt < kStall) {
    asked.push_back(engine.request(asked.size() % 2 ? "engine.ping" : "recording.getState"));
    std::this_thread::sleep_for(2s);
  }
  engine.resumeReading();

  // The heartbeats went on meanwhile: the newest one waited and comes at
  // once.
  const auto heartbeat = engine.waitForEvent(
      "engine.heartbeat", 1s,
      [&](const Json& data) { return heartbeatSeq(data) >= seqBefore + 50; }, mark);
  ASSERT_TRUE(heartbeat) << "no current heartbeat within a second of reading again";
  for (const std::string& id : asked) EXPECT_TRUE(engine.waitForResponse(id)) << id;

  // One warning counts the periodic events that were dropped: at least the
  // heartbeats that never came.
  const auto warning = engine.waitForEvent("engine.log", test::kWait, [](const Json& data) {
    return data["level"] == "WARNING" &&
           data["message"].get<std::string>().find("periodic events") != std::string::npos;
  });
  ASSERT_TRUE(warning);
  const uint64_t dropped = std::stoull((*warning)["data"]["message"].get<std::string>());
  std::set<int64_t> seen;
  for (const Json& data : engine.events("engine.heartbeat")) seen.insert(heartbeatSeq(data));
  const int64_t newest = heartbeatSeq((*heartbeat)["data"]);
  uint64_t missing = 0;
  for (int64_t seq = 1; seq <= newest; ++seq) missing += seen.count(seq) == 0;
  std::printf("%s (%llu heartbeats of %lld never came)\n",
              (*warning)["data"]["message"].get<std::string>().c_str(),
              static_cast<unsigned long long>(missing), static_cast<long long>(newest));
  EXPECT_GE(missing, 30u);
  EXPECT_GE(dropped, missing) << (*warning).dump();
  size_t warnings = 0;
  for (const Json& data : engine.events("engine.log")) {
    warnings += data["message"].get<std::string>().find("periodic events") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);

  const auto stoppedAt = Clock::now();
  ASSERT_EQ(show.recording().control("recording.stop", "r")["success"], true);
  ASSERT_TRUE(show.recording().waitForState("r", "stopped"));
  expectCovers(path, seconds(stoppedAt - show.recordingAt));
  EXPECT_EQ(show.recording().shutdown(), 0);
}

TEST(StalledApp, SigtermWhileTheAppDoesNotReadEndsTheEngineInTimeWithAFinishedFile) {
  RecordingShow show;
  TempDir dir;
  const std::string path = dir.file("show.mp4");
  ASSERT_TRUE(show.start(path));
  test::EngineProcess& engine = show.engine();
  engine.pauseReading();
  // Long enough for the one-page pipe to fill: a span of not reading, not a
  // wait for an event.
  std::this_thread::sleep_for(5s);
  engine.request("engine.ping");
  const auto signalledAt = Clock::now();
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.waitForExit(5s), 0);
  expectCovers(path, seconds(signalledAt - show.recordingAt));
}

}  // namespace
}  // namespace tolvan
