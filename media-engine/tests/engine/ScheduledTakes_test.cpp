// Takes to Program at a wall-clock time, through the real engine binary:
// when they run, which later requests drop them, and that one waiting for
// hours does not hold up shutdown. The ids name no inputs: the state report
// shows the Program id either way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/TimedActions.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineProcess;
using namespace std::chrono_literals;

class ScheduledTakes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.start());
    ASSERT_EQ(engine_.hello()["success"], true);
  }
  // Takes `id` to Program `inMs` from now (now when none); the answer's
  // "program".
  Json take(const std::string& id, std::optional<double> inMs = std::nullopt) {
    Json params{{"inputId", id}};
    if (inMs) params["atMs"] = epochMsNow() + *inMs;
    const Json response = engine_.call("production.setProgram", std::move(params));
    EXPECT_EQ(response["success"], true) << response.dump();
    return response["result"]["program"];
  }
  Json program() { return engine_.call("production.getState")["result"]["program"]; }
  // Polls Program until `deadline` (wall-clock ms); every id seen, in order,
  // once each, with the wall time it was first seen.
  std::vector<std::pair<std::string, double>> watch(double deadline) {
    std::vector<std::pair<std::string, double>> seen;
    while (epochMsNow() < deadline) {
      const Json id = program();
      const double at = epochMsNow();
      const std::string name = id.is_string() ? id.get<std::string>() : "";
      if (seen.empty() || seen.back().first != name) seen.emplace_back(name, at);
    }
    return seen;
  }
  using Seen = std::vector<std::pair<std::string, double>>;
  static std::vector<std::string> ids(const Seen& seen) {
    std::vector<std::string> out;
    for (const auto& [id, at] : seen) out.push_back(id);
    return out;
  }

  EngineProcess engine_;
};

TEST_F(ScheduledTakes, ATakeRunsAtItsTimeAndNotBefore) {
  take("a");
  const double at = epochMsNow() + 1000;
  Json params{{"inputId", "b"}, {"atMs", at}};
  EXPECT_EQ(engine_.call("production.setProgram", params)["result"]["program"], "a")
      << "answered with the Program before the take";
  const Seen seen = watch(at + 2000);
  ASSERT_EQ(ids(seen), (std::vector<std::string>{"a", "b"}));
  // b was seen only after a report that came after its time ...
  EXPECT_GE(seen[1].second, at);
  // ... and soon after it.
  EXPECT_LT(seen[1].second, at + 1000);

  EXPECT_EQ(take("c", 0), "c") << "now: at once";
  EXPECT_EQ(take("d", -60000), "d") << "past: at once";
}

TEST_F(ScheduledTakes, OnlyTheLaterScheduledTakeRunsWhicheverIsDueFirst) {
  take("a");
  double start = epochMsNow();
  take("b", 1400);
  take("c", 700);
  EXPECT_EQ(ids(watch(start + 2200)), (std::vector<std::string>{"a", "c"}));

  start = epochMsNow();
  take("d", 700);
  take("e", 1400);
  EXPECT_EQ(ids(watch(start + 2200)), (std::vector<std::string>{"c", "e"}));
}

TEST_F(ScheduledTakes, AnImmediateTakeToAnotherInputDropsAWaitingOne) {
  take("a");
  double start = epochMsNow();
  take("b", 700);
  take("a");  // already on Program: the waiting take stays
  EXPECT_EQ(ids(watch(start + 1700)), (std::vector<std::string>{"a", "b"}));

  start = epochMsNow();
  take("c", 700);
  take("d");
  EXPECT_EQ(ids(watch(start + 1700)), (std::vector<std::string>{"d"}));
}

TEST_F(ScheduledTakes, ATakeHoursAheadDoesNotHoldUpShutdown) {
  take("a", 3 * 3600 * 1000.0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_.call("engine.shutdown")["success"], true);
  EXPECT_EQ(engine_.waitForExit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

// A timed action queued before a step of the wall clock keeps its own time
// on the monotonic clock; a take queued after the step runs at its time,
// not behind that earlier-queued one whose wall-clock time is smaller.
TEST(ScheduledTakesAfterAClockStep, ATakeRunsAtItsTimeWhateverWasQueuedBeforeTheStep) {
  constexpr double kStepMs = 60000;
  test::EngineOptions options;
  options.env["TOLVAN_ENGINE_TEST_CLOCK_STEP_MS"] = std::to_string(kStepMs);
  EngineProcess engine(options);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  ASSERT_EQ(engine.call("production.setProgram", {{"inputId", "a"}})["success"], true);
  // Due in 6 s, on the clock before the step.
  const Json later = engine.call("audio.setProgramInputs",
                                 {{"inputIds", Json::array()}, {"atMs", epochMsNow() + 6000}});
  ASSERT_EQ(later["success"], true) << later.dump();

  engine.signal(SIGUSR1);
  ASSERT_TRUE(engine.waitForLog("Wall clock stepped by 60000 ms"));
  const auto asked = std::chrono::steady_clock::now();
  const Json take = engine.call("production.setProgram",
                                {{"inputId", "b"}, {"atMs", epochMsNow() + kStepMs + 1000}});
  ASSERT_EQ(take["success"], true) << take.dump();
  ASSERT_TRUE(test::eventually(
      [&] { return engine.call("production.getState")["result"]["program"] == "b"; }, 10s));
  const auto ranAfter = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(ranAfter, 1000ms);
  EXPECT_LT(ranAfter, 4000ms) << "it waited behind the action queued before the step";
  engine.call("engine.shutdown");
  EXPECT_EQ(engine.waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan
