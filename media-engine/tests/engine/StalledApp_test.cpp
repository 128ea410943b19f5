// An app that stops reading what the engine writes, through the real
// binary over a pipe of one page: the engine goes on (heartbeats, requests,
// Program and its recording), sheds only periodic events and says how many,
// and a SIGTERM still ends it in time with a finished file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/FrameEngine.h"
#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using test::RecordingEngine;
using test::TempDir;
using test::TestListener;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// A test signal on Program, a test tone, a recording of both, and Program's
// frames to a listener of the app's (a connection of its own, which it goes
// on reading); returns when it records.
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
    const Json watched = e.call("surface.frames", {{"surfaceId", "program"},
                                                   {"port", programFrames.port()},
                                                   {"token", "tok"},
                                                   {"width", 160},
                                                   {"height", 90}},
                                30s);
    if (watched["success"] != true) {
      ADD_FAILURE() << watched.dump();
      return false;
    }
    return test::waitForRecords(programFrames, 2);
  }

  test::EngineProcess& engine() { return *engine_.engine; }
  RecordingEngine& recording() { return engine_; }
  Clock::time_point recordingAt;
  TestListener programFrames;

 private:
  static RecordingEngine::Options options() {
    RecordingEngine::Options o;
    o.smallOutputBuffer = true;
    return o;
  }
  RecordingEngine engine_;
};

int64_t heartbeatSeq(const Json& data) { return data["seq"].get<int64_t>(); }

// The file holds pictures and sound for at least `span` seconds.
void expectCovers(const std::string& path, double span) {
  const test::MediaInfo info = test::discover(path);
  ASSERT_TRUE(info.ok) << info.output;
  EXPECT_EQ(info.video.size(), 1u) << info.output;
  EXPECT_EQ(info.audio.size(), 1u) << info.output;
  EXPECT_GE(info.durationS, span) << info.output;
}

// Program's pictures never stopped: the longest wait between two of
// Program's frames in what the listener got. A loaded machine skips a few
// pictures now and then (up to half a second's); a Program that stops for a
// second leaves a gap of a second. (The recording cannot show such a gap:
// its frame-rate element repeats the last picture over it.)
void expectProgramSteady(const std::string& received) {
  const std::vector<test::FrameRecord> records = test::recordsOf(received);
  ASSERT_GE(records.size(), 2u);
  uint64_t longestGapNs = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    longestGapNs = std::max(longestGapNs, records[i].time - records[i - 1].time);
  }
  std::printf("[ info ] %zu of Program's frames, %llu ms the longest gap between two\n",
              records.size(), static_cast<unsigned long long>(longestGapNs / 1'000'000));
  EXPECT_LT(longestGapNs, 800'000'000u) << "Program's pictures stopped";
}

// The recording's figures in a recording.getState answer.
Json recordingIn(const Json& answer, const std::string& id) {
  for (const Json& recording : answer["result"]["recordings"]) {
    if (recording["recordingId"] == id) return recording;
  }
  return Json();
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
  // The recording's figures before, during (the answers to the app's
  // requests) and after the stall.
  std::vector<Json> figures{recordingIn(engine.call("recording.getState"), "r")};
  ASSERT_TRUE(figures.front().is_object());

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
  for (size_t i = 0; i < asked.size(); ++i) {
    const auto answer = engine.waitForResponse(asked[i]);
    EXPECT_TRUE(answer) << asked[i];
    if (answer && i % 2 == 0) figures.push_back(recordingIn(*answer, "r"));
  }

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

  // The recording took Program's pictures throughout: its frame-rate
  // element, which repeats the last picture over any gap, repeated hardly
  // any in any two spans between the figures (about 8 s). A second without
  // Program repeats 30 (the pictures Program sends all at once after a stop
  // overflow the recorder's entry, are dropped there and repeated over as
  // well); a loaded machine's hiccups rarely 10.
  figures.push_back(recordingIn(engine.call("recording.getState"), "r"));
  std::string repeats;
  int64_t mostRepeated = 0;
  for (size_t i = 1; i < figures.size(); ++i) {
    ASSERT_TRUE(figures[i].is_object()) << i;
    const int64_t repeated = figures[i]["duplicatedFrames"].get<int64_t>() -
                             figures[i - 1]["duplicatedFrames"].get<int64_t>();
    repeats += " " + std::to_string(repeated);
    if (i >= 2) {
      mostRepeated = std::max(mostRepeated, figures[i]["duplicatedFrames"].get<int64_t>() -
                                                figures[i - 2]["duplicatedFrames"].get<int64_t>());
    }
  }
  std::printf("[ info ] pictures the recording repeated between its figures:%s\n", repeats.c_str());
  EXPECT_LE(mostRepeated, 20) << "Program stopped giving its recording pictures:" << repeats;
  expectProgramSteady(show.programFrames.received(0));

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
  // Program's frames until the signal: the shutdown may end them any time.
  const std::string programFrames = show.programFrames.received(0);
  const auto signalledAt = Clock::now();
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.waitForExit(5s), 0);
  expectCovers(path, seconds(signalledAt - show.recordingAt));
  expectProgramSteady(programFrames);
}

}  // namespace
}  // namespace tolvan
