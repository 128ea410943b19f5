// The test pattern, pipeline.list and diagnostics.get through the real
// engine binary: answers, refusals, pipeline events and the heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

// Each test starts its own engine process through the fixture, sends requests, and checks the
// answers against the events, log lines and heartbeats that process sends. Answers are awaited one
// by one, while events pile up in the process object, so the helpers below filter that pile or
// look up positions in it to tell what came before what. Statistics and heartbeats arrive on their
// own schedule: a test first counts those it has, then waits for newer ones. This overlay is what
// a start or an update is expected to give for the keys it leaves out.
const Json kDefaultOverlay = {{"x", 0.62},      {"y", 0.06},        {"width", 0.32},
                              {"height", 0.32}, {"opacity", 1.0}, {"visible", true}};

// Index of the first message matching `match`, or -1.
long indexOf(const std::vector<Json>& messages, const std::function<bool(const Json&)>& match) {
  // Positions are compared to tell which message came first, so the scan goes from the front and
  // stops at the first match.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (match(messages[i])) return static_cast<long>(i);
  }
  return -1;
}

// The defaults passed to value() let a message without these keys count as no match instead of
// throwing.
bool isResponse(const Json& m, const std::string& id) {
  return m.value("type", "") == "response" && m.value("id", "") == id;
}

// The type and event name are tested first, so "data" is read only from a message already known to
// be the wanted event.
bool isTestPatternEvent(const Json& m, const char* event) {
  return m.value("type", "") == "event" && m.value("event", "") == event &&
         m["data"].value("pipelineId", "") == "test-pattern";
}

std::vector<Json> testPatternStats(const EngineProcess& engine) {
  std::vector<Json> out;
  for (const Json& data : engine.events("pipeline.stats")) {
    if (data.value("pipelineId", "") == "test-pattern") out.push_back(data);
  }
  return out;
}

// Waits for `count` more statistics records of the test pattern.
std::vector<Json> waitForStats(EngineProcess& engine, size_t count) {
  // Taken before the wait, so records of an earlier moment are not returned. With 2 records
  // present and a count of 3, the wait is for 5 and the result starts at index 2.
  const size_t before = testPatternStats(engine).size();
  eventually([&] { return testPatternStats(engine).size() >= before + count; });
  auto all = testPatternStats(engine);
  // A wait that times out is not reported here: the result is then shorter than asked, or empty,
  // so callers check its size first. The min keeps the start within the vector.
  return std::vector<Json>(all.begin() + static_cast<long>(std::min(before, all.size())),
                           all.end());
}

// Starting is left to each test because some need their own environment or plugin registry.
// startEngine must come before engine() or engineLog(), which both dereference the pointer it
// sets.
class TestPatternEngine : public ::testing::Test {
 protected:
  void startEngine(EngineOptions options = {}) {
    engine_ = test::startedEngine(std::move(options));
    ASSERT_NE(engine_, nullptr);
  }
  EngineProcess& engine() { return *engine_; }
  // The engine's own log lines, for a failure's message.
  std::string engineLog() const {
    std::string out;
    // A line with no subsystem is kept, since the default is not "GSTREAMER".
    for (const Json& line : engine_->logLines()) {
      if (line.value("subsystem", "") != "GSTREAMER") out += line.dump() + "\n";
    }
    return out;
  }
  std::unique_ptr<EngineProcess> engine_;
};

// A composition backend by its request name, with the picture format and memory type its
// statistics must report; these show which backend really drew the pictures.
struct BackendCase {
  const char* backend;
  const char* format;
  const char* memory;
};

class TestPatternBackends : public TestPatternEngine,
                            public ::testing::WithParamInterface<BackendCase> {};

TEST_P(TestPatternBackends, RunsHeadlessAndReportsItsPictures) {
  const BackendCase& c = GetParam();
  startEngine();
  // Sent with request() rather than call(), because the id is needed later to find the answer's
  // place among the messages.
  const std::string id = engine().request("testPattern.start", {{"backend", c.backend}});
  const auto response = engine().waitForResponse(id);
  ASSERT_TRUE(response);
  ASSERT_EQ((*response)["success"], true) << response->dump();
  const Json& result = (*response)["result"];
  EXPECT_EQ(result["backend"], c.backend);
  EXPECT_EQ(result["output"], "headless");
  EXPECT_EQ(result["width"], 1280);
  EXPECT_EQ(result["height"], 720);
  EXPECT_EQ(result["fps"], 30);
  EXPECT_EQ(result["overlay"], kDefaultOverlay);
  EXPECT_EQ(result["failedBackends"], Json::array());
  EXPECT_EQ(result["id"], "test-pattern");
  EXPECT_EQ(result["kind"], "test-pattern");
  EXPECT_EQ(result["state"], "playing");

  // The pattern's PLAYING reaches the app after the answer; nothing of the
  // start's own states came before it.
  const auto stats = waitForStats(engine(), 3);
  // At least three records make the first and last distinct, which the growing frame count below
  // depends on.
  ASSERT_GE(stats.size(), 3u);
  const auto messages = engine().messages();
  const long answer = indexOf(messages, [&](const Json& m) { return isResponse(m, id); });
  const long playing = indexOf(messages, [](const Json& m) {
    return isTestPatternEvent(m, "pipeline.stateChanged") && m["data"]["state"] == "playing";
  });
  const long firstEvent = indexOf(messages, [](const Json& m) {
    return isTestPatternEvent(m, "pipeline.stateChanged");
  });
  // indexOf gives -1 when nothing matched, and the index is used on the vector below, so it is
  // checked first.
  ASSERT_GE(playing, 0);
  EXPECT_GT(playing, answer);
  // The first state event of any kind is the one to "playing", so neither the steps up to "paused"
  // nor any other state was sent to the app.
  EXPECT_EQ(firstEvent, playing);
  EXPECT_EQ(messages[static_cast<size_t>(playing)]["data"]["previous"], "paused");

  for (const Json& record : stats) {
    EXPECT_EQ(record["format"], c.format);
    EXPECT_EQ(record["memory"], c.memory);
    EXPECT_EQ(record["width"], 1280);
    EXPECT_EQ(record["height"], 720);
    EXPECT_GT(record["fps"].get<double>(), 0.0);
  }
  EXPECT_GT(stats.back()["frames"].get<uint64_t>(), stats.front()["frames"].get<uint64_t>());
  // The measured rate is only printed; the test asks no more of it than to be above zero.
  std::printf("[ info ] %s test pattern: %.2f fps in the last statistics record\n", c.backend,
              stats.back()["fps"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(Backends, TestPatternBackends,
                         ::testing::Values(BackendCase{"cpu", "AYUV", "memory:SystemMemory"},
                                           BackendCase{"gl", "RGBA", "memory:GLMemory"}),
                         [](const auto& info) { return std::string(info.param.backend); });

TEST_F(TestPatternEngine, AutoWithoutTheGlPluginRunsOnCpu) {
  std::vector<std::string> plugins;
  // Everything the lean set holds except the opengl plugin, so the gl backend's elements cannot be
  // found while the cpu backend keeps all it needs.
  for (const std::string& name : test::leanPlugins()) {
    if (name != "opengl") plugins.push_back(name);
  }
  EngineOptions options;
  options.leanRegistry = false;
  options.env = test::registryProfileEnv("no-opengl", plugins);
  // "gl" first even on a machine that draws in software only.
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "gl";
  startEngine(options);
  const Json r = engine().call("testPattern.start", {{"backend", "auto"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["result"]["backend"], "cpu");
  // Falling back is a success, and the backend passed over is still named with its reason. The
  // elements listed are those the registry lacks.
  EXPECT_EQ(r["result"]["failedBackends"],
            Json::array({{{"backend", "gl"}, {"error", "not installed: glupload, glvideomixer"}}}));
  EXPECT_TRUE(engine().waitForLog("Test pattern running on the cpu composition backend "
                                  "(1280x720@30, headless)"));

  // Asked for by name, the missing backend is the whole story.
  const Json gl = engine().call("testPattern.start", {{"backend", "gl"}});
  EXPECT_EQ(gl["error"], Json({{"code", "PIPELINE_START_FAILED"},
                               {"message",
                                "No composition backend could start the test pattern (gl: not "
                                "installed: glupload, glvideomixer)"},
                               {"recoverable", true}}));
  // The running pattern was replaced before the new start failed.
  EXPECT_EQ(engine().call("pipeline.list")["result"], Json({{"pipelines", Json::array()}}));
}

TEST_F(TestPatternEngine, AGlBackendThatFailsAfterAcceptingTheStartFallsBackToCpu) {
  // GL installed but unusable: with no GL platform to make a context on, the
  // GL elements accept the start and fail a moment later, before PLAYING.
  EngineOptions options;
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["GST_GL_PLATFORM"] = "none";
  options.env["GST_GL_WINDOW"] = "none";
  // "gl" first even on a machine that draws in software only.
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "gl";
  startEngine(options);

  // No backend is named here, and the start still moves on from gl to cpu, as it does for "auto".
  const std::string id = engine().request("testPattern.start");
  const auto r = engine().waitForResponse(id);
  ASSERT_TRUE(r) << engineLog();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ((*r)["result"]["backend"], "cpu");
  const Json& failed = (*r)["result"]["failedBackends"];
  ASSERT_EQ(failed.size(), 1u) << failed.dump();
  EXPECT_EQ(failed[0]["backend"], "gl");
  const std::string error = failed[0]["error"].get<std::string>();
  EXPECT_FALSE(error.empty());
  // Tells this failure from the one in the test before: the elements were found, and the backend
  // failed on starting.
  EXPECT_EQ(error.rfind("not installed", 0), std::string::npos) << error;
  EXPECT_TRUE(
      engine().waitForLog("Composition backend gl failed to start the test pattern: " + error));
  // The failed backend sent the app nothing.
  const auto messages = engine().messages();
  const long answer = indexOf(messages, [&](const Json& m) { return isResponse(m, id); });
  // Everything before the answer is checked. A message without an event name gives an empty
  // string, which does not begin with "pipeline." and so passes.
  for (long i = 0; i < answer; ++i) {
    EXPECT_NE(messages[static_cast<size_t>(i)].value("event", "").rfind("pipeline.", 0), 0u)
        << messages[static_cast<size_t>(i)].dump();
  }
  const auto stats = waitForStats(engine(), 1);
  ASSERT_FALSE(stats.empty());
  // AYUV is the format the cpu backend reports, so the pictures come from the fallback and not
  // only the answer says so.
  EXPECT_EQ(stats.back()["format"], "AYUV");

  // By name, the same failure ends the request and "cpu" is not tried.
  const Json gl = engine().call("testPattern.start", {{"backend", "gl"}});
  EXPECT_EQ(gl["error"]["code"], "PIPELINE_START_FAILED");
  EXPECT_EQ(gl["error"]["recoverable"], true);
  EXPECT_EQ(gl["error"]["message"].get<std::string>().rfind(
                "No composition backend could start the test pattern (gl: ", 0),
            0u)
      << gl.dump();
  // Empty although cpu was playing a moment ago: the failed start had already taken the running
  // pattern down.
  EXPECT_EQ(engine().call("pipeline.list")["result"]["pipelines"], Json::array());
}

TEST_F(TestPatternEngine, StartRefusalsLeaveTheRunningPatternAlone) {
  startEngine();
  // A size other than the default 1280x720, so the list at the end can show that this very pattern
  // is still the one running.
  ASSERT_EQ(engine().call("testPattern.start", {{"backend", "cpu"}, {"width", 640},
                                                {"height", 360}})["success"],
            true);
  struct Case {
    Json params;
    const char* message;
  };
  // The values separate the checks. 1281 is in range but odd; 62 and 4322 are even but out of
  // range; 1 is both odd and too small, and the range message wins. "metal" is an unknown name,
  // while d3d12 and d3d11 are known names refused for the platform.
  const Case cases[] = {
      {{{"width", 1281}}, "width and height must be even"},
      {{{"height", 721}}, "width and height must be even"},
      {{{"width", 8000}}, "width must be an integer from 64 to 7680"},
      {{{"width", 62}}, "width must be an integer from 64 to 7680"},
      {{{"width", "1280"}}, "width must be an integer from 64 to 7680"},
      {{{"height", 4322}}, "height must be an integer from 64 to 4320"},
      {{{"fps", 0}}, "fps must be an integer from 1 to 120"},
      {{{"fps", 29.97}}, "fps must be an integer from 1 to 120"},
      {{{"output", "screen"}}, "output must be one of: headless, window"},
      {{{"backend", "metal"}}, "backend must be one of: auto, d3d12, d3d11, gl, cpu"},
      {{{"backend", "d3d12"}}, "Composition backend d3d12 does not exist on this platform"},
      {{{"backend", "d3d11"}}, "Composition backend d3d11 does not exist on this platform"},
      // Read in order: the first bad key decides.
      {{{"width", 1}, {"fps", 0}}, "width must be an integer from 64 to 7680"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const Json r = engine().call("testPattern.start", c.params);
    EXPECT_EQ(r["error"], Json({{"code", "BAD_REQUEST"}, {"message", c.message},
                                {"recoverable", false}}));
  }
  const Json list = engine().call("pipeline.list")["result"]["pipelines"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "playing");
  // 640 is the first start's width, so no refused request replaced or resized the pattern.
  EXPECT_EQ(list[0]["width"], 640);
}

// Goes through three phases in order: nothing started yet, running, then stopped. The same
// requests are repeated across them, so each step depends on the state the previous ones left.
TEST_F(TestPatternEngine, OverlayStopListDiagnosticsAndHeartbeat) {
  startEngine();
  const Json notRunning = {{"code", "NOT_RUNNING"},
                           {"message", "No test pattern is running"},
                           {"recoverable", true}};
  EXPECT_EQ(engine().call("pipeline.list")["result"], Json({{"pipelines", Json::array()}}));
  EXPECT_EQ(engine().call("testPattern.updateOverlay", {{"x", 0.1}})["error"], notRunning);
  // Stopping with nothing running is a success that says false, unlike updateOverlay, which is an
  // error in the same state.
  EXPECT_EQ(engine().call("testPattern.stop")["result"], Json({{"stopped", false}}));
  ASSERT_TRUE(engine().waitForEvent("engine.heartbeat"));
  EXPECT_EQ(engine().events("engine.heartbeat").back()["pipelines"], 0);

  ASSERT_EQ(engine().call("testPattern.start", {{"backend", "cpu"}})["success"], true);
  // The newest heartbeat at hand may have been sent before the start, so the count is read only
  // after another one has arrived.
  const size_t beats = engine().events("engine.heartbeat").size();
  ASSERT_TRUE(eventually([&] { return engine().events("engine.heartbeat").size() > beats; }));
  EXPECT_EQ(engine().events("engine.heartbeat").back()["pipelines"], 1);

  // Each update sets the whole box: what is left out is the default, not
  // what the last update set.
  Json expected = kDefaultOverlay;
  expected["x"] = 0.1;
  EXPECT_EQ(engine().call("testPattern.updateOverlay", {{"x", 0.1}})["result"], expected);
  expected = kDefaultOverlay;
  expected["y"] = 0.5;
  expected["visible"] = false;
  expected["opacity"] = 0.25;
  EXPECT_EQ(engine().call("testPattern.updateOverlay",
                          {{"y", 0.5}, {"visible", false}, {"opacity", 0.25}})["result"],
            expected);
  // The list shows the overlay the last update answered with, so the update reached the pipeline's
  // record and not just its own answer.
  EXPECT_EQ(engine().call("pipeline.list")["result"]["pipelines"][0]["overlay"], expected);

  struct Case {
    Json params;
    const char* message;
  };
  // A width of 0 lies within 0 to 1, so it passes the range check and is caught by the separate
  // rule for an empty box. In the last row both keys are bad and only x is reported.
  const Case refusals[] = {
      {{{"width", 0}}, "width and height must be greater than 0"},
      {{{"height", 0.0}}, "width and height must be greater than 0"},
      {{{"x", 1.5}}, "x must be a number from 0 to 1"},
      {{{"opacity", -0.1}}, "opacity must be a number from 0 to 1"},
      {{{"height", "half"}}, "height must be a number from 0 to 1"},
      {{{"visible", "yes"}}, "visible must be true or false"},
      {{{"x", 2}, {"visible", 1}}, "x must be a number from 0 to 1"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(engine().call("testPattern.updateOverlay", c.params)["error"],
              Json({{"code", "BAD_REQUEST"}, {"message", c.message}, {"recoverable", false}}));
  }
  // A refused update changed nothing.
  EXPECT_EQ(engine().call("pipeline.list")["result"]["pipelines"][0]["overlay"], expected);

  const Json diagnostics = engine().call("diagnostics.get")["result"];
  // Stops the test here if the key is absent, because the next line indexes into a const object,
  // which must hold the key.
  ASSERT_TRUE(diagnostics.contains("process")) << diagnostics.dump();
  EXPECT_TRUE(diagnostics["process"].contains("cpuPercent"));
  ASSERT_EQ(diagnostics["pipelines"].size(), 1u);
  EXPECT_EQ(diagnostics["pipelines"][0]["backend"], "cpu");

  EXPECT_EQ(engine().call("testPattern.stop")["result"], Json({{"stopped", true}}));
  EXPECT_TRUE(engine().waitForEvent("pipeline.stateChanged", 5s, [](const Json& d) {
    return d["state"] == "stopped" && d["reason"] == "stopped by Electron";
  }));
  EXPECT_EQ(engine().call("testPattern.stop")["result"], Json({{"stopped", false}}));
  EXPECT_EQ(engine().call("testPattern.updateOverlay", {{"x", 0.1}})["error"], notRunning);
  // Still listed, stopped.
  const Json list = engine().call("pipeline.list")["result"]["pipelines"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "stopped");
  // Both requests describe the pipelines alike, including one that has stopped.
  EXPECT_EQ(engine().call("diagnostics.get")["result"]["pipelines"], list);

  const size_t beatsAfterStop = engine().events("engine.heartbeat").size();
  ASSERT_TRUE(eventually(
      [&] { return engine().events("engine.heartbeat").size() > beatsAfterStop; }));
  // The heartbeat no longer counts the pattern, although the list still holds it: a stopped
  // pipeline is listed but not counted.
  EXPECT_EQ(engine().events("engine.heartbeat").back()["pipelines"], 0);
}

TEST_F(TestPatternEngine, ANewStartReplacesTheOldPatternAndShutdownStopsIt) {
  startEngine();
  ASSERT_EQ(engine().call("testPattern.start", {{"backend", "cpu"}})["success"], true);
  const Json second =
      engine().call("testPattern.start", {{"backend", "cpu"}, {"width", 320}, {"height", 240}});
  ASSERT_EQ(second["success"], true);
  EXPECT_EQ(second["result"]["width"], 320);
  // The reason tells this stop from one asked for by the app or made by a shutdown.
  EXPECT_TRUE(engine().waitForEvent("pipeline.stateChanged", 1s, [](const Json& d) {
    return d["state"] == "stopped" && d["reason"] == "replaced by a new test pattern";
  }));

  // The second pattern is still running here, so the shutdown itself has to stop it.
  EXPECT_EQ(engine().call("engine.shutdown")["success"], true);
  EXPECT_EQ(engine().waitForExit(), 0);
  // The process has already exited, so this event must have been sent before the exit.
  EXPECT_TRUE(engine().waitForEvent("pipeline.stateChanged", 1s, [](const Json& d) {
    return d["state"] == "stopped" && d["reason"] == "engine shutting down";
  }));
}

}  // namespace
}  // namespace tolvan
