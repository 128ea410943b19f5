// A media file's playback through the real engine binary (lean registry with
// the file plugins, "cpu" composition): looping in every container, where a
// file that stops short ends, looping between trim points, seeks kept inside
// them, a start at a wall-clock time that holds the cued picture
// until then (or is called off by a later request), and a file cued 15 s
// ahead, which the watchdog must not fail meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/TimedActions.h"
#include "engine/FileEngine.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileEngine;

class FilePlayback : public FileEngine {
 protected:
  int64_t frames(const std::string& id) { return entry(id)["frames"].get<int64_t>(); }
  Json playback(const std::string& id) { return entry(id)["playback"]; }
};

// Also where the demuxer refuses segment seeks (MPEG-TS): the trim seek of
// the first picture is made again without a segment, and each pass ends at
// the out point.
TEST_F(FilePlayback, ALoopBetweenTrimPointsStaysInsideThem) {
  for (const auto& [id, path] : {std::pair{"mp4", test::clipMp4()}, std::pair{"ts", test::clipTs()}}) {
    SCOPED_TRACE(id);
    addFile(id, path, {{"paused", false}, {"loop", true}, {"inMs", 1000}, {"outMs", 2500}});
    ASSERT_TRUE(reaches(id, "live"));
    ASSERT_TRUE(report(id, [](const Json&) { return true; }));
    const size_t before = reports(id).size();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 6s) {
      ASSERT_TRUE(engine->waitForEventCount("input.playback",
                                            engine->events("input.playback").size() + 1, 5s));
    }
    const std::vector<Json> seen = reports(id);
    ASSERT_GE(seen.size(), before + 8) << "two reports a second";
    int wraps = 0;
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_GE(seen[i]["positionMs"].get<int64_t>(), 1000) << seen[i].dump();
      EXPECT_LE(seen[i]["positionMs"].get<int64_t>(), 2500) << seen[i].dump();
      EXPECT_EQ(seen[i]["ended"], false) << seen[i].dump();
      wraps += seen[i]["positionMs"] < seen[i - 1]["positionMs"];
    }
    EXPECT_GE(wraps, 3) << "a pass of 1.5 s";
    ok("input.remove", {{"inputId", id}});
  }
}

// Each container loops: three passes of its 3 s take 9.x s, its position
// wraps at each pass, and the watchdog never fails it. MPEG-TS's demuxer
// refuses the segment seeks the others loop by.
TEST_F(FilePlayback, EveryContainerLoopsThreePassesInNineSecondsAndSomething) {
  const std::pair<const char*, std::string> cases[] = {
      {"ts", test::clipTs()}, {"mp4", test::clipMp4()}, {"mkv", test::clipMkv()},
      {"webm", test::clipWebm()}};
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    const std::string id = std::string("loop-") + name;
    addFile(id, path, {{"paused", false}, {"loop", true}});
    ASSERT_TRUE(reaches(id, "live"));

    // Each report (twice a second while it plays): the steady clock at its
    // arrival minus its position, which stays the same through one pass
    // played at its pace: when that pass began.
    std::vector<std::vector<double>> passes(1);
    int64_t last = -1;
    size_t seen = reports(id).size();
    const auto start = std::chrono::steady_clock::now();
    while (passes.size() < 5 && std::chrono::steady_clock::now() - start < 25s) {
      ASSERT_TRUE(engine->waitForEventCount("input.playback",
                                            engine->events("input.playback").size() + 1, 5s));
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      const std::vector<Json> all = reports(id);
      for (; seen < all.size(); ++seen) {
        const Json& played = all[seen];
        if (!played["positionMs"].is_number()) continue;
        const auto position = played["positionMs"].get<int64_t>();
        EXPECT_EQ(played["ended"], false) << played.dump();
        if (last >= 0 && position < last - 1000) passes.emplace_back();
        last = position;
        passes.back().push_back(now - static_cast<double>(position) / 1000.0);
      }
    }
    ASSERT_EQ(passes.size(), 5u) << "the position wraps at each pass";
    auto began = [](std::vector<double> pass) {
      std::nth_element(pass.begin(), pass.begin() + pass.size() / 2, pass.end());
      return pass[pass.size() / 2];
    };
    // 9 s of pictures and at most a frame's pause at each loop point; a few
    // milliseconds either way are the polling's.
    const double threePasses = began(passes[4]) - began(passes[1]);
    EXPECT_GE(threePasses, 8.95);
    EXPECT_LT(threePasses, 10.0);
    for (const Json& state : states(id)) EXPECT_NE(state["state"], "error") << state.dump();
    EXPECT_EQ(entry(id)["state"], "live");
    ok("input.remove", {{"inputId", id}});
  }
  EXPECT_TRUE(engine->warnings("Input loop-").empty());
}

TEST_F(FilePlayback, AFileThatStopsShortEndsWhereItStopped) {
  addFile("h", test::halfMkv(), {{"paused", false}});
  ASSERT_TRUE(reaches("h", "live"));
  const auto end = report("h", [](const Json& d) { return d["ended"] == true; });
  ASSERT_TRUE(end);
  // Its header says 3 s; its pictures stop after about 1.5 s.
  EXPECT_NEAR((*end)["durationMs"].get<double>(), 3000, 100) << end->dump();
  EXPECT_NEAR((*end)["positionMs"].get<double>(), 1500, 300) << end->dump();

  addFile("w", test::clipMp4(), {{"paused", false}});
  const auto whole = report("w", [](const Json& d) { return d["ended"] == true; });
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["positionMs"], (*whole)["durationMs"]) << "a whole file ends at its end";
}

TEST_F(FilePlayback, SeeksOfATrimmedFileLandInsideItsPoints) {
  addFile("t", test::clipMp4(), {{"inMs", 1000}, {"outMs", 2500}});
  ASSERT_TRUE(reaches("t", "live"));
  for (const auto& [asked, landed] : {std::pair{0, 1000}, std::pair{9000, 2500}}) {
    const size_t mark = engine->messageCount();
    ok("input.setPlayback", {{"inputId", "t"}, {"positionMs", asked}});
    EXPECT_TRUE(report("t", [landed](const Json& d) { return d["positionMs"] == landed; }, 5s,
                       mark))
        << asked;
  }
}

TEST_F(FilePlayback, ATimedStartHoldsTheCuedPictureUntilItsTime) {
  addFile("c", test::clipMp4());
  ASSERT_TRUE(reaches("c", "live"));
  ASSERT_TRUE(report("c", [](const Json& d) { return d["positionMs"] == 0; }));
  const int64_t before = frames("c");
  const double at = epochMsNow() + 2000;
  ok("input.setPlayback", {{"inputId", "c"}, {"paused", false}, {"positionMs", 0}, {"startAtMs", at}});
  while (true) {
    const Json entered = entry("c");
    if (epochMsNow() >= at - 50) break;  // read before its time
    EXPECT_EQ(entered["playback"]["positionMs"], 0) << "held";
    // The cued picture once more, nothing beyond it.
    EXPECT_LE(entered["frames"].get<int64_t>(), before + 1);
  }
  EXPECT_TRUE(test::eventually(
      [&] { return playback("c")["positionMs"].get<int64_t>() > 0 && frames("c") > before + 2; },
      3s));
  EXPECT_LE(epochMsNow(), at + 1000) << "both move within a second of the time";
}

TEST_F(FilePlayback, ALaterRequestCallsOffATimedResume) {
  addFile("c", test::clipMp4());
  ASSERT_TRUE(reaches("c", "live"));
  const double at = epochMsNow() + 1000;
  ok("input.setPlayback", {{"inputId", "c"}, {"paused", false}, {"startAtMs", at}});
  EXPECT_EQ(playback("c")["paused"], true) << "held still until its time";
  ok("input.setPlayback", {{"inputId", "c"}, {"loop", false}});
  const int64_t position = playback("c")["positionMs"].get<int64_t>();
  while (epochMsNow() < at + 1500) {
    const Json now = playback("c");
    EXPECT_EQ(now["paused"], true);
    EXPECT_EQ(now["positionMs"], position);
  }
}

TEST_F(FilePlayback, AFileCuedFifteenSecondsAheadStaysLiveUntilItPlays) {
  addFile("m", test::clipMp4());
  ASSERT_TRUE(reaches("m", "live"));
  const double at = epochMsNow() + 15000;
  ok("input.setPlayback", {{"inputId", "m"}, {"paused", false}, {"positionMs", 0}, {"startAtMs", at}});
  while (true) {
    ASSERT_TRUE(engine->waitForEventCount("engine.heartbeat",
                                          engine->events("engine.heartbeat").size() + 1, 5s));
    const Json position = playback("m")["positionMs"];
    if (epochMsNow() >= at - 50) break;  // read before its time
    EXPECT_EQ(position, 0);
  }
  EXPECT_TRUE(test::eventually([&] { return playback("m")["positionMs"].get<int64_t>() > 0; }, 5s))
      << "it plays once its time has come";
  for (const Json& state : states("m")) {
    EXPECT_EQ(state["state"], "live") << state.dump();
    EXPECT_EQ(state["error"], nullptr);
  }
  EXPECT_EQ(entry("m")["state"], "live");
}

}  // namespace
}  // namespace tolvan
