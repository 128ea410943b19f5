// "scene.set", "scene.remove" and "scene.getState" through the real binary
// (lean registry, "cpu" composition): the refusals, the first scene bringing
// production up and running on it, a repeated spec, and production kept
// while any scene is left. One engine serves each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using test::startRefusal;

// Searched for as part of a log message: it must not appear while scene t_2 is left, and must
// appear within 15 s of that scene's removal.
constexpr const char* kProgramRetired = "nothing records Program and no native inputs are left";

// The engine and its history of events and log lines are shared by the tests, so their order
// matters. The refusals expect an empty scene list and no "scene.stateChanged" at all, which holds
// only before a test has set a scene. The second test removes both of its scenes again before it
// ends.
class SceneRequests : public ::testing::Test {
 protected:
  // The composition has to be in the environment before the process is built, because the options
  // are moved into it.
  static void SetUpTestSuite() {
    EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine = new EngineProcess(std::move(options));
    ASSERT_TRUE(engine->start());
    ASSERT_EQ(engine->hello()["success"], true);
    // Production is 320x180, unlike the 1280x720 a scene gets by default, so a scene that took its
    // size from production would be noticed.
    ASSERT_EQ(engine->call("production.configure", {{"width", 320}, {"height", 180}})["success"],
              true);
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }

  // Both callers compare the whole result or its "scenes" array, so an unexpected extra scene
  // fails them too.
  static Json scenes() { return engine->call("scene.getState")["result"]; }
  // The states "scene.stateChanged" reported for the scene, in order.
  static std::vector<std::string> states(const std::string& id) {
    // Goes through the events of all scenes and keeps the order, so a scene that ran and was
    // removed gives "running", "removed", whatever other scenes reported in between.
    std::vector<std::string> out;
    for (const Json& data : engine->events("scene.stateChanged")) {
      if (data["sceneId"] == id) out.push_back(data["state"]);
    }
    return out;
  }
  static size_t logsWith(const std::string& text) {
    size_t count = 0;
    // A line without a "message" counts as an empty text and so doesn't match.
    for (const Json& line : engine->logLines()) {
      if (line.value("message", "").find(text) != std::string::npos) ++count;
    }
    return count;
  }

  static EngineProcess* engine;
};

EngineProcess* SceneRequests::engine = nullptr;

TEST_F(SceneRequests, RefusalsLeaveTheScenesAsTheyWere) {
  EXPECT_EQ(scenes(), (Json{{"scenes", Json::array()}}));
  const Json program = {{"source", "program"}};
  // Keys in `more` are written last and replace those already there; that is how one case turns
  // valid layers into null.
  auto set = [](Json layers, Json more = Json::object()) {
    Json params = {{"sceneId", "s"}, {"layers", std::move(layers)}};
    for (const auto& [key, value] : more.items()) params[key] = value;
    return params;
  };
  // Starts from a valid Program layer and changes or adds only the given keys, so the refusal can
  // only come from those.
  auto layer = [&](Json more) {
    Json entry = program;
    for (const auto& [key, value] : more.items()) entry[key] = value;
    return set(Json::array({entry}));
  };
  struct Case {
    const char* command;
    Json params;
    std::string message;
  };
  // Most values sit just past a limit: 61 fps for 60, an odd width of 641, 65 layers for 64. The
  // two crops hit different checks: left 0.5 and right 0.5 are each in range but together remove
  // 100%, more than the 95% allowed, while left 0.96 is already out of range by itself.
  const std::vector<Case> cases = {
      {"scene.set", {{"layers", Json::array()}}, "sceneId is required"},
      {"scene.set", {{"sceneId", "a b"}, {"layers", Json::array()}},
       "sceneId must be letters, digits, _ or -"},
      {"scene.remove", {{"sceneId", "a b"}}, "sceneId must be letters, digits, _ or -"},
      {"scene.remove", Json::object(), "sceneId is required"},
      {"scene.set", set(Json::array(), {{"fps", 61}}), "fps must be an integer from 1 to 60"},
      {"scene.set", set(Json::array(), {{"width", 641}}), "width and height must be even"},
      {"scene.set", {{"sceneId", "s"}}, "layers must be an array of at most 64"},
      {"scene.set", set(Json::array({program}), {{"layers", nullptr}}),
       "layers must be an array of at most 64"},
      {"scene.set", set(Json(std::vector<Json>(65, program))),
       "layers must be an array of at most 64"},
      {"scene.set", set(Json::array({5})), "each layer must be an object"},
      {"scene.set", layer({{"source", "input"}}), "layers: inputId is required"},
      {"scene.set", layer({{"width", 0}}), "layers: width and height must be above 0"},
      {"scene.set", layer({{"height", 1.5}}), "layers: height must be a number from 0 to 1"},
      {"scene.set", layer({{"fit", "cover"}}), "layers: fit must be one of: contain, stretch"},
      {"scene.set", layer({{"crop", {{"left", 0.5}, {"right", 0.5}}}}),
       "layers: crop can't remove more than 95% of the width or height"},
      {"scene.set", layer({{"crop", {{"left", 0.96}}}}),
       "layers: crop: left must be a number from 0.000000 to 0.950000"},
  };
  for (const Case& c : cases) {
    // The parameters are cut to 200 characters because the case with 65 layers would flood the
    // failure output.
    SCOPED_TRACE(std::string(c.command) + " " + c.params.dump().substr(0, 200));
    EXPECT_EQ(startRefusal(engine->call(c.command, c.params)),
              (Json{{"code", "BAD_REQUEST"}, {"message", c.message}, {"recoverable", false}}));
  }
  // Checked once after all the cases: a refusal that left a scene behind or reported a state would
  // show here.
  EXPECT_EQ(scenes(), (Json{{"scenes", Json::array()}}));
  EXPECT_TRUE(engine->events("scene.stateChanged").empty());
}

TEST_F(SceneRequests, TheFirstSceneBringsProductionUpAndRunsOnItUntilTheLastGoes) {
  // Only the id and an empty layer list are given, so the size and rate checked below are the
  // defaults, and a scene without layers is accepted.
  const Json answer = engine->call("scene.set", {{"sceneId", "s"}, {"layers", Json::array()}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const Json& entry = answer["result"];
  EXPECT_EQ(entry["sceneId"], "s");
  EXPECT_EQ(entry["error"], nullptr);
  EXPECT_EQ(entry["width"], 1280);
  EXPECT_EQ(entry["height"], 720);
  EXPECT_EQ(entry["fps"], 30);
  // The answer may come before the scene runs, so both states are allowed here. The events are
  // then waited for, and "running" must be the only one reported.
  EXPECT_TRUE(entry["state"] == "running" || entry["state"] == "starting") << entry.dump();
  ASSERT_TRUE(eventually([] { return !states("s").empty(); }));
  EXPECT_EQ(states("s"), (std::vector<std::string>{"running"}));
  EXPECT_EQ(engine->call("production.getState")["result"]["backend"], "cpu");

  const Json described = scenes()["scenes"];
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0]["backend"], "cpu");
  EXPECT_EQ(described[0]["layers"], Json::array());
  EXPECT_EQ(described[0]["pipeline"]["id"], "scene-s");
  EXPECT_EQ(described[0]["state"], "running");

  // Reports of other pipelines, or below 25 fps, are passed over until one fits or 20 s are up.
  // With the upper bound below, the rate has to lie within 5 of the default 30.
  const auto stats = engine->waitForEvent("pipeline.stats", 20s, [](const Json& data) {
    return data.value("pipelineId", "") == "scene-s" && data.value("fps", 0.0) >= 25.0;
  });
  ASSERT_TRUE(stats) << "the scene delivers near its 30 fps";
  EXPECT_LE((*stats)["data"]["fps"].get<double>(), 35.0);
  EXPECT_EQ((*stats)["data"]["width"], 1280);

  // The same spec again: rebuilt, nothing new to report.
  const Json again = engine->call("scene.set", {{"sceneId", "s"}, {"layers", Json::array()}});
  EXPECT_EQ(again["result"]["state"], "running") << again.dump();
  // A rebuild that reported "running" a second time would make this list two long.
  EXPECT_EQ(states("s"), (std::vector<std::string>{"running"}));

  // Set before "s" is removed, so that there is always a scene left to keep production up. Its id
  // also shows that digits and an underscore are accepted.
  ASSERT_EQ(engine->call("scene.set", {{"sceneId", "t_2"}, {"layers", Json::array()},
                                       {"width", 640}, {"height", 360}, {"fps", 15}})["success"],
            true);
  EXPECT_EQ(engine->call("scene.remove", {{"sceneId", "s"}})["result"],
            (Json{{"sceneId", "s"}, {"removed", true}}));
  // Two entries are "running" and the removal. The event is waited for since it need not be there
  // when the answer is; back() then looks at the newest event of any scene.
  ASSERT_TRUE(eventually([] { return states("s").size() == 2; }));
  EXPECT_EQ(engine->events("scene.stateChanged").back(),
            (Json{{"sceneId", "s"}, {"state", "removed"}, {"error", nullptr}}));
  const Json left = scenes()["scenes"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["sceneId"], "t_2");
  EXPECT_EQ(left[0]["fps"], 15);
  EXPECT_EQ(logsWith(kProgramRetired), 0u) << "another scene is left";

  EXPECT_EQ(engine->call("scene.remove", {{"sceneId", "t_2"}})["success"], true);
  // Waits for the log line, because production goes some time after the removal is answered.
  EXPECT_TRUE(engine->waitForLog(kProgramRetired, 15s)) << "the last scene lets production go";
  // The id is well formed but its scene is already gone, so the code is NOT_FOUND and not the
  // BAD_REQUEST of a malformed id.
  EXPECT_EQ(startRefusal(engine->call("scene.remove", {{"sceneId", "s"}})),
            (Json{{"code", "NOT_FOUND"}, {"message", "No scene s"}, {"recoverable", false}}));
  EXPECT_EQ(scenes(), (Json{{"scenes", Json::array()}}));
}

}  // namespace
}  // namespace tolvan
