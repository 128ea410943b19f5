// The monitor output through the real engine binary on the lean registry
// (autoaudiosink without a sound-device sink, so it plays on its own
// fakesink): what a tone brings up and what removing it stops, and the test
// sink failing while the program mix carries on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFault = "Failed to write to device (test fault)";

// GoogleTest builds a new fixture for each test, so each has an engine of its own. `engine` is
// null until `start()` has run, so a test calls that before `state()` or `addTone()`.
class MonitorPlayback : public ::testing::Test {
 protected:
  // A null `faults` leaves the fault variable out of the options, which is how the first test gets
  // a plain fakesink. The variable goes in before the engine is started, so a test can't change
  // its faults later.
  void start(const char* faults = nullptr) {
    EngineOptions options;
    if (faults) options.env["TOLVAN_ENGINE_TEST_MONITOR_FAULTS"] = faults;
    engine = test::startedEngine(std::move(options));
    ASSERT_NE(engine, nullptr);
  }
  Json state() { return engine->call("audio.getState")["result"]; }
  void addTone() {
    ASSERT_EQ(engine->call("audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}})
                  ["success"],
              true);
  }

  std::unique_ptr<EngineProcess> engine;
};

TEST_F(MonitorPlayback, AToneBringsItUpOnFakesinkAndRemovingTheLastSourceStopsIt) {
  start();
  addTone();
  const auto playing = engine->waitForLog("Monitor playing on ");
  ASSERT_TRUE(playing);
  EXPECT_EQ((*playing)["message"], "Monitor playing on fakesink");
  EXPECT_EQ((*playing)["subsystem"], "AUDIO");
  EXPECT_EQ((*playing)["level"], "INFO");
  Json s = state();
  EXPECT_EQ(s["monitorOutput"], "none");
  EXPECT_EQ(s["monitorElement"], "fakesink");
  EXPECT_EQ(s["monitorRestarts"], 0);

  // The monitor mix's 10 ms buffers: about 100 a second pass "monitor".
  const auto stats = engine->waitForEvent("pipeline.stats", 15s, [](const Json& d) {
    // "fps" counts buffers here, not pictures: 1000 ms / 10 ms = 100 a second, with 20 either way
    // for uneven timing.
    return d["pipelineId"] == "monitor-output" && d["fps"].is_number() && d["fps"] >= 80.0 &&
           d["fps"] <= 120.0;
  });
  ASSERT_TRUE(stats) << "no monitor statistics near 100 buffers a second";

  ASSERT_EQ(engine->call("audio.removeSource", {{"sourceId", "t"}})["success"], true);
  // Polled, as the monitor may still be stopping when the removal is answered. A stopped monitor
  // reports null for its output, unlike the "none" it gives while playing on fakesink.
  EXPECT_TRUE(test::eventually([&] { return state()["monitorElement"].is_null(); }));
  EXPECT_TRUE(state()["monitorOutput"].is_null());
}

TEST_F(MonitorPlayback, AFailingSinkIsReopenedWhileTheProgramMixCarriesOn) {
  // With this list the first open gets the faulty sink and the reopening a working fakesink, as
  // the two "playing on" messages below check.
  start("3,-1");
  addTone();
  const auto first = engine->waitForLog("Monitor playing on ");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["message"], "Monitor playing on TolvanTestFaultySink");

  const auto error = engine->waitForEvent("pipeline.error", 15s, [](const Json& d) {
    return d["pipelineId"] == "monitor-output";
  });
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["data"]["message"], kFault);
  const auto warning = engine->waitForLog("Monitor output failed: ");
  ASSERT_TRUE(warning);
  // Taken once the test has seen the warning, a little after the failure itself, so the wait
  // measured from here comes out short; the lower bound of 0.7 s leaves room for that.
  const Clock::time_point failedAt = Clock::now();
  EXPECT_EQ((*warning)["message"], std::string("Monitor output failed: ") + kFault +
                                       " — the program mix carries on; reopening it");
  EXPECT_EQ((*warning)["level"], "WARNING");
  const size_t levelsAtFailure = engine->events("audio.levels").size();

  const auto reopened = engine->waitForLog("Monitor playing on fakesink (reopened)");
  ASSERT_TRUE(reopened);
  const double waited = std::chrono::duration<double>(Clock::now() - failedAt).count();
  EXPECT_GT(waited, 0.7);
  EXPECT_LT(waited, 3.0);
  const Json s = state();
  EXPECT_EQ(s["monitorRestarts"], 1);
  EXPECT_EQ(s["monitorElement"], "fakesink");
  EXPECT_EQ(s["pipeline"]["state"], "playing") << "the program mix was never touched";
  // Levels every 50 ms all through the second without a monitor.
  EXPECT_GE(engine->events("audio.levels").size() - levelsAtFailure, 14u);

  EXPECT_EQ(engine->call("engine.shutdown")["success"], true);
  EXPECT_EQ(engine->waitForExit(), 0);
}

TEST_F(MonitorPlayback, AFaultAtZeroFailsAtTheFirstBufferAndEveryLaterOpenPlays) {
  start("0");
  addTone();
  // The "playing on" message is expected even of a sink that fails at its first buffer, so it
  // alone doesn't show that sound got through.
  EXPECT_TRUE(engine->waitForLog("Monitor playing on TolvanTestFaultySink"));
  const auto error = engine->waitForEvent("pipeline.error", 15s, [](const Json& d) {
    return d["pipelineId"] == "monitor-output";
  });
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["data"]["message"], kFault);
  // The list holds a single entry, for the first open; the reopening has none and gets fakesink,
  // with no "-1" needed.
  EXPECT_TRUE(engine->waitForLog("Monitor playing on fakesink (reopened)"));
}

}  // namespace
}  // namespace tolvan
