// "surface.frames" and "surface.stopFrames" through the real binary: the
// checks in their order and the exact answers, and the pictures each source
// sends. One engine serves the whole file.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/FrameEngine.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FrameEngine;
using test::TestListener;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

class FrameSurfaceRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = new FrameEngine;
    rig->addInput("sig43", 640, 480);
    rig->addInput("wide", 1920, 1080);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  static FrameEngine* rig;
};

FrameEngine* FrameSurfaceRequests::rig = nullptr;

// The error of a refused answer as {"code", "message", "recoverable"}.
Json refusal(const Json& answer) {
  if (answer.value("success", true)) return answer;
  return {{"code", answer["error"]["code"]},
          {"message", answer["error"]["message"]},
          {"recoverable", answer["error"]["recoverable"]}};
}

TEST_F(FrameSurfaceRequests, ChecksInOrderWithExactAnswers) {
  TestListener listener;
  const int port = listener.port();
  struct Case {
    const char* command;
    Json params;
    const char* code;
    std::string message;
    bool recoverable = false;
  };
  const Json jpeg = {{"surfaceId", "s"}, {"port", port}, {"token", "tok"}};
  auto with = [&](Json base, const Json& more) {
    for (const auto& [key, value] : more.items()) base[key] = value;
    return base;
  };
  const std::vector<Case> cases = {
      {"surface.frames", Json::object(), "BAD_REQUEST", "surfaceId is required"},
      {"surface.stopFrames", Json::object(), "BAD_REQUEST", "surfaceId is required"},
      {"surface.frames", {{"surfaceId", std::string(161, 'x')}}, "BAD_REQUEST",
       "surfaceId must be a string of 1 to 160 characters"},
      {"surface.stopFrames", {{"surfaceId", "never"}}, "NOT_FOUND", "No frame surface never"},
      {"surface.frames", {{"surfaceId", "s"}, {"source", "Program"}}, "BAD_REQUEST",
       "source must be one of: program, preview, portrait, input, input-source, scene"},
      {"surface.frames", {{"surfaceId", "s"}, {"source", "input"}}, "BAD_REQUEST",
       "sourceId is required"},
      {"surface.frames", {{"surfaceId", "s"}, {"width", 15}}, "BAD_REQUEST",
       "width must be an integer from 16 to 3840"},
      {"surface.frames", {{"surfaceId", "s"}, {"fps", 61}}, "BAD_REQUEST",
       "fps must be an integer from 1 to 60"},
      {"surface.frames", {{"surfaceId", "s"}, {"quality", 0}}, "BAD_REQUEST",
       "quality must be an integer from 1 to 100"},
      {"surface.frames", {{"surfaceId", "s"}, {"transport", "png"}}, "BAD_REQUEST",
       "transport must be one of: jpeg, iosurface"},
      // The JPEG-only rule comes before "machService" is looked at.
      {"surface.frames",
       {{"surfaceId", "s"}, {"source", "input-source"}, {"sourceId", "sig43"},
        {"transport", "iosurface"}},
       "BAD_REQUEST", "source \"input-source\" is sent as JPEG frames only"},
      {"surface.frames", {{"surfaceId", "s"}, {"transport", "iosurface"}}, "BAD_REQUEST",
       "machService is required"},
      {"surface.frames",
       {{"surfaceId", "s"}, {"transport", "iosurface"}, {"machService", "app.frames"},
        {"port", "not read"}},
       "NOT_FOUND", "The app's surface receiver app.frames isn't there (connect 111)"},
      {"surface.frames", {{"surfaceId", "s"}, {"port", 0}}, "BAD_REQUEST",
       "port must be an integer from 1 to 65535"},
      {"surface.frames", {{"surfaceId", "s"}, {"port", port}}, "BAD_REQUEST", "token is required"},
      {"surface.frames", {{"surfaceId", "s"}, {"token", "tok"}, {"machService", 5}}, "BAD_REQUEST",
       "port is required"},
      {"surface.frames", with(jpeg, {{"width", 641}}), "BAD_REQUEST",
       "width and height must be even"},
      {"surface.frames", with(jpeg, {{"height", 361}}), "BAD_REQUEST",
       "width and height must be even"},
      {"surface.frames", with(jpeg, {{"source", "portrait"}}), "NOT_FOUND",
       "No portrait to show"},
      {"surface.frames", with(jpeg, {{"source", "input"}, {"sourceId", "x"}}), "NOT_FOUND",
       "No input x to show"},
      {"surface.frames", with(jpeg, {{"source", "input-source"}, {"sourceId", "x"}}), "NOT_FOUND",
       "No input-source x to show"},
      {"surface.frames", with(jpeg, {{"source", "scene"}, {"sourceId", "x"}}), "NOT_FOUND",
       "No scene x to show"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.params.dump());
    EXPECT_EQ(refusal(rig->engine->call(c.command, c.params)),
              (Json{{"code", c.code}, {"message", c.message}, {"recoverable", c.recoverable}}));
  }
  EXPECT_FALSE(rig->pipelineMade("frames-s"));
  EXPECT_EQ(listener.connections(), 0u);

  // The defaults; a "sourceId" with "program" is read and carried.
  const Json answer = rig->frames("d", listener, {{"sourceId", "unused"}});
  EXPECT_EQ(answer["result"], (Json{{"surfaceId", "d"}, {"width", 640}, {"height", 360}, {"fps", 30}}))
      << answer.dump();
  EXPECT_EQ(rig->engine->call("surface.stopFrames", {{"surfaceId", "d"}})["result"],
            (Json{{"surfaceId", "d"}, {"removed", true}}));
  EXPECT_EQ(refusal(rig->engine->call("surface.stopFrames", {{"surfaceId", "d"}}))["code"],
            "NOT_FOUND");
}

// The records of Program at 30 fps: the token line first, then JPEG images
// of the asked size timed on the engine's clock, at most 30 a second.
TEST_F(FrameSurfaceRequests, RecordsCarryTimedJpegsOfTheAskedSize) {
  TestListener listener;
  ASSERT_EQ(rig->frames("p", listener, {{"width", 320}, {"height", 180}})["success"], true);
  ASSERT_TRUE(test::waitForRecords(listener, 3));
  const uint64_t clock = rig->engine->call("engine.clock")["result"]["monotonicNs"];
  const size_t before = test::recordsOf(listener.received(0)).size();
  std::this_thread::sleep_for(2s);  // a span of frames, not a wait for an event
  std::string token;
  const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0), &token);
  EXPECT_EQ(token, "tok");
  EXPECT_GE(records.size() - before, 2 * 10u);
  // At most 30 a second on the engine's clock, where the gate lets a frame
  // through from 7/8 of a period after the last: a busy machine may hand
  // over a late frame and its successors together, so the wall clock can't
  // judge.
  const double spanS = static_cast<double>(records.back().time - records[before - 1].time) / 1e9;
  EXPECT_LE(static_cast<double>(records.size() - before), 30.0 * 8 / 7 * spanS + 1)
      << spanS << " s";
  uint64_t last = 0;
  for (const test::FrameRecord& record : records) {
    EXPECT_GT(record.time, last);
    last = record.time;
  }
  EXPECT_LT(records[before - 1].time > clock ? records[before - 1].time - clock
                                             : clock - records[before - 1].time,
            1'000'000'000u);
  for (size_t i : {size_t{0}, records.size() - 1}) {
    EXPECT_EQ(test::decodedSize(records[i].jpeg), (std::pair<int, int>{320, 180})) << i;
  }
  ASSERT_EQ(rig->engine->call("surface.stopFrames", {{"surfaceId", "p"}})["success"], true);
  EXPECT_TRUE(test::eventually([&] { return listener.ended(0); }));
}

TEST_F(FrameSurfaceRequests, FiveFramesASecond) {
  TestListener listener;
  ASSERT_EQ(rig->frames("five", listener, {{"fps", 5}})["success"], true);
  ASSERT_TRUE(test::waitForRecords(listener, 17, 60s));
  // Judged by the frames' own times: a busy machine may hand over a late
  // frame and its successors together, so the wall clock can't judge. From
  // the second record on: the first goes out as soon as there is a picture.
  const auto records = test::recordsOf(listener.received(0));
  const double spanS = static_cast<double>(records.back().time - records[1].time) / 1e9;
  const double rate = static_cast<double>(records.size() - 2) / spanS;
  std::string intervals;
  for (size_t i = 1; i < records.size(); ++i) {
    const uint64_t apart = records[i].time - records[i - 1].time;
    intervals += " " + std::to_string(apart / 1'000'000);
    // No burst: right after the start, frames due before the first one
    // were once sent all at once.
    EXPECT_GE(apart, 175'000'000u) << "record " << i;
  }
  EXPECT_GE(rate, 4.0) << records.size() << " records in " << spanS << " s, ms apart:" << intervals;
  EXPECT_LE(rate, 5.0 * 8 / 7 + 0.05)
      << records.size() << " records in " << spanS << " s, ms apart:" << intervals;
  rig->engine->call("surface.stopFrames", {{"surfaceId", "five"}});
}

// Preview, an input as composed and an input's source frames; the source
// frames keep the source's shape.
TEST_F(FrameSurfaceRequests, EachSourceSendsItsPicture) {
  struct Case {
    Json params;
    std::pair<int, int> size;
  };
  const std::vector<Case> cases = {
      {{{"source", "preview"}}, {640, 360}},
      {{{"source", "input"}, {"sourceId", "sig43"}}, {640, 360}},
      {{{"source", "input-source"}, {"sourceId", "sig43"}}, {480, 360}},
      {{{"source", "input-source"}, {"sourceId", "wide"}}, {640, 360}},
  };
  std::vector<std::unique_ptr<TestListener>> listeners;
  for (size_t i = 0; i < cases.size(); ++i) {
    listeners.push_back(std::make_unique<TestListener>());
    const Json answer = rig->frames("src" + std::to_string(i), *listeners.back(), cases[i].params);
    ASSERT_EQ(answer["success"], true) << answer.dump();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].params.dump());
    ASSERT_TRUE(test::waitForRecords(*listeners[i], 2));
    EXPECT_EQ(test::decodedSize(test::recordsOf(listeners[i]->received(0))[1].jpeg),
              cases[i].size);
    rig->engine->call("surface.stopFrames", {{"surfaceId", "src" + std::to_string(i)}});
  }
}

// A second "surface.frames" under the same id replaces the first: its app's
// connection ends and the new app gets the frames.
TEST_F(FrameSurfaceRequests, ASecondRequestReplacesTheSurface) {
  TestListener first;
  TestListener second;
  ASSERT_EQ(rig->frames("r", first)["success"], true);
  ASSERT_TRUE(test::waitForRecords(first, 1));
  ASSERT_EQ(rig->frames("r", second, {{"width", 320}, {"height", 180}})["success"], true);
  EXPECT_TRUE(test::eventually([&] { return first.ended(0); }));
  ASSERT_TRUE(test::waitForRecords(second, 2));
  EXPECT_EQ(test::decodedSize(test::recordsOf(second.received(0))[1].jpeg),
            (std::pair<int, int>{320, 180}));
  EXPECT_TRUE(rig->warnings("Frame surface r").empty());
  EXPECT_EQ(rig->engine->call("surface.stopFrames", {{"surfaceId", "r"}})["success"], true);
}

// An input's pipeline scales its picture down to what covers the largest
// picture or box it may be drawn in; a surface of the input is such a box
// too, so a thumbnail larger than Program is never enlarged from Program's
// picture. Stopped, it counts no more.
TEST_F(FrameSurfaceRequests, AnInputsSurfaceCountsAsABox) {
  ASSERT_EQ(rig->engine->call("production.configure", {{"width", 640}, {"height", 360}})["success"],
            true);
  auto delivered = [&] {
    const Json state = rig->engine->call("production.getState")["result"];
    for (const Json& input : state["inputs"]) {
      if (input["id"] == "wide") return input["crop"]["delivers"];
    }
    return Json();
  };
  auto atLeast = [](const Json& size, int width, int height) {
    return size.is_object() && size["width"] >= width && size["height"] >= height;
  };
  const Json layers = Json::array({{{"inputId", "wide"}, {"x", 0.75}, {"y", 0.75},
                                    {"width", 0.25}, {"height", 0.25}}});
  ASSERT_EQ(rig->engine->call("production.setProgram", {{"inputId", "wide"}, {"layers", layers}})
                ["success"],
            true);
  Json small;
  ASSERT_TRUE(test::eventually([&] {
    small = delivered();
    return small == Json{{"width", 640}, {"height", 360}};
  })) << small.dump();

  TestListener listener;
  ASSERT_EQ(rig->frames("thumb", listener,
                        {{"source", "input"}, {"sourceId", "wide"}, {"width", 1280}, {"height", 720}})
                ["success"],
            true);
  Json large;
  EXPECT_TRUE(test::eventually([&] { return atLeast(large = delivered(), 1280, 720); }))
      << large.dump();
  ASSERT_TRUE(test::waitForRecords(listener, 2));
  EXPECT_EQ(rig->engine->call("surface.stopFrames", {{"surfaceId", "thumb"}})["success"], true);
  Json after;
  EXPECT_TRUE(test::eventually([&] { return (after = delivered()) == small; })) << after.dump();
  rig->engine->call("production.setProgram", {{"inputId", nullptr}});
  rig->engine->call("production.configure", {{"width", 1920}, {"height", 1080}});
}

}  // namespace
}  // namespace tolvan
