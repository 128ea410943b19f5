// In and out points at a file's edges through the real binary, in each
// container: an in point at the file's end, past it, a frame before it, and
// an out point before the in point, each looping from the add and looping
// once the file ended. The engine keeps answering all along (a ping every
// 20 ms, each within 50 ms), every input ends where the app can read it (an
// error naming the in point, playing, or ended) and a clip added after them
// plays. A looping MP4 whose in point lay at its end once froze the engine:
// its next pass was sought on the main loop, which waited for the demuxer's
// thread while that thread waited for room in a queue nothing emptied.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/FileEngine.h"
#include "support/SanitizerSlowdown.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswered = std::chrono::milliseconds(50 * test::kSanitizerSlowdown);
constexpr auto kWatched = 5s;
constexpr int64_t kFrameMs = 34;  // a frame of the clips' 30 fps, rounded up

enum class Edge { kAtEnd, kPastEnd, kFrameBefore, kOutBeforeIn };

struct Row {
  std::string id;
  Edge edge;
  bool loopAtAdd;
};

std::vector<Row> rows() {
  std::vector<Row> all;
  const std::pair<Edge, const char*> edges[] = {{Edge::kAtEnd, "at-end"},
                                                {Edge::kPastEnd, "past-end"},
                                                {Edge::kFrameBefore, "frame-before"},
                                                {Edge::kOutBeforeIn, "out-before-in"}};
  for (const auto& [edge, name] : edges) {
    all.push_back({std::string(name) + "-looping", edge, true});
    all.push_back({std::string(name) + "-looped-later", edge, false});
  }
  return all;
}

class TrimEdges : public test::FileEngine, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string clip() const {
    const std::string container = GetParam();
    if (container == "mp4") return test::clipMp4();
    if (container == "mkv") return test::clipMkv();
    if (container == "webm") return test::clipWebm();
    return test::clipTs();
  }

  // Pings every 20 ms for `span`; a ping not answered within kAnswered is
  // a failure that names what was done last. False once one was missed.
  bool pingFor(std::chrono::milliseconds span, const std::string& after) {
    const auto end = Clock::now() + span;
    do {
      const auto sent = Clock::now();
      const Json answer = engine->call("engine.ping", Json::object(), 2s);
      const auto took = Clock::now() - sent;
      if (answer.value("success", false) != true || took > kAnswered) {
        ADD_FAILURE() << "engine.ping took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms (or was never answered) after " << after;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return true;
  }

  // The file's length as the engine reports it.
  int64_t durationOf(const std::string& path) {
    addFile("probe", path, {{"paused", true}});
    const auto known = report("probe", [](const Json& d) { return d["durationMs"].is_number(); },
                              30s);
    ok("input.remove", {{"inputId", "probe"}});
    return known ? (*known)["durationMs"].get<int64_t>() : -1;
  }

  // The last "input.playback" of the input; an empty object before any.
  Json lastReport(const std::string& id) const {
    const std::vector<Json> all = reports(id);
    return all.empty() ? Json::object() : all.back();
  }

  bool errorNamesInPoint(const std::string& id, int64_t inMs) const {
    const std::string named = "Input " + id + ": its in point (" + std::to_string(inMs) + " ms)";
    for (const Json& data : engine->events("engine.log")) {
      if (data.value("message", "").find(named) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_P(TrimEdges, EveryEdgeLeavesTheEngineAnsweringAndTheInputReadable) {
  const std::string path = clip();
  const int64_t duration = durationOf(path);
  ASSERT_GT(duration, 2000);
  const int64_t middle = duration / 2;
  auto inOf = [&](Edge edge) {
    switch (edge) {
      case Edge::kAtEnd: return duration;
      case Edge::kPastEnd: return duration + 2000;
      case Edge::kFrameBefore: return duration - kFrameMs;
      case Edge::kOutBeforeIn: return middle;
    }
    return int64_t{0};
  };

  // Added one after another, each watched until its file opened; a ping
  // names the row that stopped the engine, if one does. Building an input's
  // pipeline takes the main loop a moment of its own, so these are only
  // bounded generously.
  for (const Row& row : rows()) {
    Json params = {{"inputId", row.id}, {"path", path}, {"paused", false},
                   {"loop", row.loopAtAdd}, {"inMs", inOf(row.edge)}};
    if (row.edge == Edge::kOutBeforeIn) {
      params["outMs"] = middle - 500;
      const Json error = test::errorOf(*engine, "input.addFile", params);
      EXPECT_EQ(error.value("code", ""), "BAD_REQUEST") << row.id;
      EXPECT_EQ(error.value("message", ""), "outMs must be after inMs") << row.id;
    } else {
      ok("input.addFile", params);
    }
    const std::string what = row.id + " (in point " + std::to_string(inOf(row.edge)) + " ms)";
    const auto opening = Clock::now() + 20s * test::kSanitizerSlowdown;
    do {
      ASSERT_EQ(engine->call("engine.ping", Json::object(), 2s).value("success", false), true)
          << "the engine stopped answering after adding " << what;
      if (row.edge == Edge::kOutBeforeIn) break;
      std::this_thread::sleep_for(50ms);
    } while (!lastReport(row.id)["durationMs"].is_number() && Clock::now() < opening);
    if (row.edge != Edge::kOutBeforeIn) {
      ASSERT_TRUE(lastReport(row.id)["durationMs"].is_number()) << what << " never opened";
    }
  }

  // From now on every ping is answered within 50 ms, while those not looping
  // yet loop once they ended.
  const auto watchedFrom = Clock::now();
  for (const Row& row : rows()) {
    if (row.loopAtAdd) continue;
    if (row.edge == Edge::kOutBeforeIn) {
      const Json error = test::errorOf(*engine, "input.setPlayback",
                                       {{"inputId", row.id}, {"loop", true}});
      EXPECT_EQ(error.value("code", ""), "NOT_FOUND") << row.id;
      continue;
    }
    const auto ended = Clock::now() + 15s;
    while (lastReport(row.id).value("ended", false) != true && Clock::now() < ended) {
      ASSERT_TRUE(pingFor(100ms, "waiting for " + row.id + " to end"));
    }
    ASSERT_EQ(lastReport(row.id).value("ended", false), true) << row.id << " never ended";
    ok("input.setPlayback", {{"inputId", row.id}, {"loop", true}});
    ASSERT_TRUE(pingFor(100ms, "turning the loop of " + row.id + " on"));
  }
  const auto watched = std::chrono::duration_cast<std::chrono::milliseconds>(
      kWatched - (Clock::now() - watchedFrom));
  if (watched > 0ms) {
    ASSERT_TRUE(pingFor(watched, "every row was running"));
  }

  for (const Row& row : rows()) {
    SCOPED_TRACE(row.id);
    if (row.edge == Edge::kOutBeforeIn) {
      EXPECT_TRUE(entry(row.id).is_null()) << "a refused add makes no input";
      continue;
    }
    const Json now = lastReport(row.id);
    const Json input = entry(row.id);
    EXPECT_EQ(input.value("state", ""), "live") << input.dump();
    if (row.edge == Edge::kFrameBefore) {
      // It plays its last frame over and over.
      EXPECT_EQ(now.value("ended", true), false) << now.dump();
      EXPECT_EQ(now.value("loop", false), true) << now.dump();
      continue;
    }
    // Nothing lies past the in point: the app is told, and the file stands
    // ended on its first picture.
    EXPECT_TRUE(errorNamesInPoint(row.id, inOf(row.edge)));
    EXPECT_EQ(now.value("ended", false), true) << now.dump();
    EXPECT_GE(input.value("frames", 0), 1) << "its first picture is shown";
  }

  // A clip added after all of them plays.
  addFile("after", path, {{"paused", false}});
  EXPECT_TRUE(reaches("after", "live"));
  EXPECT_TRUE(report("after", [](const Json& d) {
    return d["positionMs"].is_number() && d["positionMs"].get<int64_t>() >= 1000;
  }));
  EXPECT_TRUE(pingFor(200ms, "the clip added after them played"));
}

INSTANTIATE_TEST_SUITE_P(Containers, TrimEdges, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan
