// A machine too slow to compose Program at its rate, through the real
// engine binary: every composed frame holds one lock for 50 ms, so Preview
// and Program share 20 frames a second and Program stays below 27 of 30
// whatever Preview does. The engine reports the slowdown, eases Preview to
// a half and then a quarter of Program's rate, and reports the slowdown's
// end when Program's format changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using namespace std::chrono_literals;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool isProductionStats(const Json& data) { return data.value("pipelineId", "") == "production"; }

TEST(ProgramSlowdown, PreviewIsEasedAndTheSlowdownIsReported) {
  EngineOptions options;
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
  options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = "gpu-ms=50";
  EngineProcess engine(std::move(options));
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  ASSERT_EQ(engine.call("production.configure", {{"width", 640}, {"height", 360}})["success"], true);
  ASSERT_EQ(engine.call("input.addTestSignal",
                        {{"inputId", "cam"}, {"width", 320}, {"height", 180}})["success"],
            true);
  ASSERT_TRUE(test::waitForInputState(engine, "cam", "live", 30s));
  ASSERT_EQ(engine.call("production.setProgram", {{"inputId", "cam"}})["success"], true);

  const auto slowed = engine.waitForEvent("engine.log", 30s, [](const Json& data) {
    return startsWith(data.value("message", ""), "Program slowed: ");
  });
  ASSERT_TRUE(slowed);
  EXPECT_EQ((*slowed)["data"]["level"], "WARNING");
  EXPECT_EQ((*slowed)["data"]["subsystem"], "ENGINE");

  // Only warnings reach the app: the easing is read from standard error.
  const auto halved = engine.waitForLog("Preview at 15 fps (Program at ", 30s);
  ASSERT_TRUE(halved);
  const size_t mark = engine.messageCount();
  const Json state = engine.call("production.getState");
  ASSERT_EQ(state["success"], true);
  EXPECT_EQ(state["result"]["outputs"]["preview"]["fps"], 15.0);
  EXPECT_EQ(state["result"]["outputs"]["preview"]["eased"], true);
  EXPECT_TRUE(startsWith((*halved)["message"], "Preview at 15 fps (Program at "));
  EXPECT_EQ((*halved)["level"], "INFO");
  // The record of the second that raised the divisor was written before.
  EXPECT_TRUE(engine.waitForEvent(
      "pipeline.stats", 10s,
      [](const Json& data) { return isProductionStats(data) && data.value("previewFps", 0.0) == 15.0; },
      mark));
  EXPECT_TRUE(engine.waitForLog("Preview at 7.5 fps (Program at ", 30s));
  EXPECT_TRUE(engine.events("pipeline.error").empty()) << "Preview's caps change in place";
  for (const Json& data : engine.events("pipeline.stats")) {
    if (!isProductionStats(data)) continue;
    EXPECT_EQ(data["previewFps"], 30.0) << "the first record, before any easing";
    break;
  }

  const size_t beforeConfigure = engine.messageCount();
  ASSERT_EQ(engine.call("production.configure", {{"fps", 25}})["success"], true);
  const auto ended = engine.waitForEvent(
      "engine.log", 10s,
      [](const Json& data) {
        return startsWith(data.value("message", ""), "Program slow for ");
      },
      beforeConfigure);
  ASSERT_TRUE(ended);
  const std::string message = (*ended)["data"]["message"];
  EXPECT_NE(message.find(" s until program format changed: "), std::string::npos) << message;
  EXPECT_EQ((*ended)["data"]["level"], "WARNING");

  // The stopping pipeline's last statistics open no slowdown against the
  // new format: nothing is judged before the new pipeline plays.
  ASSERT_TRUE(engine.waitForEvent(
      "pipeline.stateChanged", 15s,
      [](const Json& data) {
        return data.value("pipelineId", "") == "production" && data.value("state", "") == "playing";
      },
      beforeConfigure));
  const std::vector<Json> messages = engine.messages();
  for (size_t i = beforeConfigure; i < messages.size(); ++i) {
    const Json& data = messages[i].value("data", Json::object());
    if (messages[i].value("event", "") == "pipeline.stateChanged" &&
        data.value("pipelineId", "") == "production" && data.value("state", "") == "playing") {
      break;
    }
    if (messages[i].value("event", "") == "engine.log") {
      EXPECT_FALSE(startsWith(data.value("message", ""), "Program slowed: ")) << data.dump();
    }
  }
}

}  // namespace
}  // namespace tolvan
