// engine.getCapabilities and the encoder probes through the real binary.
#include <gtest/gtest.h>

#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using namespace std::chrono_literals;

// A full probe run of this machine's encoders takes about 12 s alone; under
// a loaded test run it gets far more room.
constexpr auto kProbeRun = 120s;

size_t indexOf(const std::vector<Json>& messages, const std::function<bool(const Json&)>& pred) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (pred(messages[i])) return i;
  }
  return messages.size();
}

bool isEvent(const Json& m, const char* name) {
  return m.value("type", "") == "event" && m.value("event", "") == name;
}

TEST(Capabilities, LeanRegistryIsReadyAtOnceWithNoEncoders) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  const auto ready = engine.waitForEvent("capabilities.ready");
  ASSERT_TRUE(ready);
  const Json& data = (*ready)["data"];
  EXPECT_EQ(data["probe"]["state"], "complete");
  EXPECT_EQ(data["probe"]["total"], 0u);
  EXPECT_EQ(data["encoders"], Json::array());
  EXPECT_TRUE(engine.events("capabilities.probeProgress").empty());
  const Json r = engine.call("engine.getCapabilities", {{"waitForProbes", true}});
  EXPECT_EQ(r["result"]["probe"]["state"], "complete") << "no run under way: answered at once";
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST(Capabilities, FullRegistryProbesThenRefreshes) {
  EngineOptions options;
  options.leanRegistry = false;
  EngineProcess engine(options);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);

  // Right after start the run is under way: answered at once, "running".
  const Json now = engine.call("engine.getCapabilities", {{"refresh", "true"}});
  EXPECT_EQ(now["result"]["probe"]["state"], "running") << "a string flag counts as false";
  const std::string waiting1 = engine.request("engine.getCapabilities", {{"waitForProbes", true}});
  const std::string waiting2 = engine.request("engine.getCapabilities", {{"waitForProbes", true}});

  const auto ready = engine.waitForEvent("capabilities.ready", kProbeRun);
  ASSERT_TRUE(ready);
  const Json& snapshot = (*ready)["data"];
  EXPECT_EQ(snapshot["probe"]["state"], "complete");
  EXPECT_EQ(snapshot["preferredEncoders"]["h264"]["element"], "x264enc");

  const auto progress = engine.events("capabilities.probeProgress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["element"], "x264enc") << "H.264 is probed first";
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["completed"], i + 1);
    EXPECT_EQ(progress[i]["total"], progress.size());
  }
  EXPECT_EQ(snapshot["probe"]["total"], progress.size());
  EXPECT_EQ(snapshot["probe"]["settled"], progress.size());

  // Both waiting requests are answered with the same snapshot, right before
  // the ready event and after every progress event.
  const auto messages = engine.messages();
  const size_t readyAt = indexOf(messages, [](const Json& m) { return isEvent(m, "capabilities.ready"); });
  const size_t answer1 = indexOf(messages, [&](const Json& m) { return m.value("id", "") == waiting1; });
  const size_t answer2 = indexOf(messages, [&](const Json& m) { return m.value("id", "") == waiting2; });
  EXPECT_EQ(answer1 + 1, answer2);
  EXPECT_EQ(answer2 + 1, readyAt);
  EXPECT_EQ(messages[answer1]["result"], snapshot);
  EXPECT_EQ(messages[answer2]["result"], snapshot);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (isEvent(messages[i], "capabilities.probeProgress")) {
      EXPECT_LT(i, answer1);
    }
  }

  // The heartbeat said "probing" true during the run; after it, false.
  const auto beats = engine.events("engine.heartbeat");
  if (!beats.empty()) {
    EXPECT_EQ(beats.front()["probing"], true);
  }
  ASSERT_TRUE(engine.waitForEvent("engine.heartbeat", 10s,
                                  [](const Json& d) { return d["probing"] == false; }));

  // A refresh after the run probes again and answers with that run's result.
  const size_t progressBefore = progress.size();
  const std::string refresh = engine.request("engine.getCapabilities", {{"refresh", true}});
  const auto answered = engine.waitForResponse(refresh, kProbeRun);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["result"]["probe"]["state"], "complete");
  ASSERT_TRUE(engine.waitForEventCount("capabilities.ready", 2, 10s));
  EXPECT_EQ(engine.events("capabilities.probeProgress").size(), 2 * progressBefore);

  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST(Capabilities, ShutdownDuringProbesAnswersWaitingRequests) {
  EngineOptions options;
  options.leanRegistry = false;
  options.logLevel = "debug";  // for the "Probing " line
  EngineProcess engine(options);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  const std::string waiting = engine.request("engine.getCapabilities", {{"waitForProbes", true}});
  ASSERT_TRUE(engine.waitForLog("Probing ", 30s));
  engine.request("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(10s), 0);
  const auto answer = engine.waitForResponse(waiting);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], Json({{"code", "SHUTTING_DOWN"},
                                      {"message", "The engine is shutting down"},
                                      {"recoverable", true}}));
  EXPECT_TRUE(engine.events("capabilities.ready").empty());
}

// The start-up run ends at once (no encoders), but its completion reaches
// the main loop only after the seam's delay; a refresh comes before it.
TEST(Capabilities, ARefreshRacingAFinishingRunGetsOneAnswerAndOneReadyPerRun) {
  EngineOptions options;
  options.env["TOLVAN_ENGINE_TEST_PROBE_DONE_DELAY_MS"] = "6000";
  EngineProcess engine(options);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  // The run has ended (a refresh during a run would wait for it instead),
  // and its completion has not come yet.
  ASSERT_TRUE(engine.waitForEvent("engine.heartbeat", 5s,
                                  [](const Json& data) { return data["probing"] == false; }));
  ASSERT_TRUE(engine.events("capabilities.ready").empty());
  const size_t asked = engine.messageCount();
  const std::string refresh = engine.request("engine.getCapabilities", {{"refresh", true}});
  ASSERT_TRUE(engine.waitForResponse(refresh, 30s));
  ASSERT_TRUE(engine.waitForEventCount("capabilities.ready", 2, 30s));
  // The first run's completion was delayed from before the refresh, so by
  // the second run's it has come too; a ping's answer closes the record.
  EXPECT_EQ(engine.call("engine.ping")["success"], true);

  const std::vector<Json> messages = engine.messages();
  std::vector<size_t> readies, answers;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (isEvent(messages[i], "capabilities.ready")) readies.push_back(i);
    if (messages[i].value("id", "") == refresh) answers.push_back(i);
  }
  ASSERT_EQ(readies.size(), 2u) << "one per run";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_GE(readies[0], asked) << "the first run's completion was still on its way";
  const Json& first = messages[readies[0]]["data"]["probe"];
  const Json& second = messages[readies[1]]["data"]["probe"];
  const Json& answer = messages[answers[0]]["result"]["probe"];
  // The first run is reported as itself, before the refresh's run began;
  // the refresh is answered from its own run.
  EXPECT_LT(readies[0], answers[0]);
  EXPECT_NE(first["startedAt"], second["startedAt"]);
  EXPECT_EQ(answer, second);
  EXPECT_EQ(answer["state"], "complete");

  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan
