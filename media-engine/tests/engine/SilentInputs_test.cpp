// The input watchdog through the real engine binary ("cpu" composition):
// inputs named slow* whose frames wait at their hand-off, so one brings no
// first picture in time and another falls silent once live, while test
// signal "b" runs on; and the simulated card, whose lost signal is never
// taken for a failure. Each case runs an engine of its own, in parallel. A
// frame held at the hand-off can outlast the 3 s stop, so the engine may
// ask to be restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/TimedActions.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/LeanRegistry.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

class SilentInputs : public ::testing::Test {
 protected:
  void startEngine(const std::string& hardware, bool testCapture = false) {
    EngineOptions options;
    options.env = test::captureRegistryEnv();
    options.leanRegistry = false;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    if (!hardware.empty()) options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = hardware;
    if (testCapture) options.env["TOLVAN_ENGINE_TEST_CAPTURE"] = "1";
    engine_ = test::startedEngine(std::move(options));
    ASSERT_NE(engine_, nullptr);
  }
  Json ok(const std::string& command, Json params = Json::object()) {
    return test::okResult(*engine_, command, std::move(params));
  }
  // Waits for the input's state; its event's data, null when none came.
  Json waitForState(const std::string& id, const std::string& state,
                    std::chrono::milliseconds bound) {
    const auto event = engine_->waitForEvent("input.stateChanged", bound, [&](const Json& data) {
      return data.value("inputId", "") == id && data.value("state", "") == state;
    });
    return event ? (*event)["data"] : Json();
  }
  Json inputReport(const std::string& id) { return test::inputEntry(*engine_, id); }
  void addB() {
    ok("input.addTestSignal", {{"inputId", "b"}, {"width", 320}, {"height", 180}});
    ASSERT_FALSE(waitForState("b", "live", 30s).is_null());
  }
  // b is still live and production still plays.
  void expectTheRestRuns() {
    EXPECT_EQ(inputReport("b")["state"], "live");
    std::string production;
    for (const Json& data : engine_->events("pipeline.stateChanged")) {
      if (data.value("pipelineId", "") == "production") production = data.value("state", "");
    }
    EXPECT_EQ(production, "playing");
  }

  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(SilentInputs, AnInputWithoutAFirstPictureFailsAfterFifteenSeconds) {
  startEngine("slow-input=20000");
  addB();
  const double added = epochMsNow();
  ok("input.addTestSignal", {{"inputId", "slow-a"}, {"width", 320}, {"height", 180}});
  const Json failed = waitForState("slow-a", "error", 25s);
  const double afterMs = epochMsNow() - added;
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["error"].get<std::string>().rfind("no picture within 15 s of opening", 0), 0u)
      << failed.dump();
  EXPECT_EQ(failed["retryInMs"], 1000);
  EXPECT_GE(afterMs, 15000);
  EXPECT_LE(afterMs, 17000);
  expectTheRestRuns();
}

TEST_F(SilentInputs, ALiveInputFailsTenSecondsAfterItsLastPicture) {
  startEngine("slow-input=12000");
  addB();
  const double added = epochMsNow();
  ok("input.addTestSignal", {{"inputId", "slow-b"}, {"width", 320}, {"height", 180}});
  ASSERT_FALSE(waitForState("slow-b", "live", 20s).is_null());
  const double live = epochMsNow();
  EXPECT_GE(live - added, 11000) << "its first frame waits 12 s";
  const Json failed = waitForState("slow-b", "error", 20s);
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["error"].get<std::string>().rfind("no picture for 10 s", 0), 0u)
      << failed.dump();
  EXPECT_GE(epochMsNow() - live, 9500);
  EXPECT_LE(epochMsNow() - live, 12000);
  expectTheRestRuns();
}

TEST_F(SilentInputs, TheCardWithoutSignalIsNotFailed) {
  startEngine("", true);
  ok("input.addCapture", {{"inputId", "c"}, {"deviceId", "test:card-1"}});
  ASSERT_FALSE(waitForState("c", "live", 30s).is_null());
  const size_t logsBefore = engine_->logLines().size();
  const size_t mark = engine_->messageCount();
  ok("capture.testControl", {{"deviceId", "test:card-1"}, {"present", false}});
  const auto off = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine_->waitForEvent(
      "input.stateChanged", 12s,
      [](const Json& data) { return data.value("inputId", "") == "c"; }, mark));
  EXPECT_GE(std::chrono::steady_clock::now() - off, 12s);
  const std::vector<Json> lines = engine_->logLines();
  for (size_t i = logsBefore; i < lines.size(); ++i) {
    // Program's own slowdown report speaks of composing, not of the card; a
    // busy machine may raise it at any time.
    if (lines[i].value("message", "").rfind("Program ", 0) == 0) continue;
    EXPECT_NE(lines[i].value("level", ""), "WARNING") << lines[i].dump();
  }
  const uint64_t frames = inputReport("c")["frames"].get<uint64_t>();
  ok("capture.testControl", {{"deviceId", "test:card-1"}, {"present", true}});
  EXPECT_TRUE(eventually([&] { return inputReport("c")["frames"].get<uint64_t>() > frames + 10; }));
  EXPECT_EQ(inputReport("c")["state"], "live");
}

}  // namespace
}  // namespace tolvan
