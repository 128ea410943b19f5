// An input's gain through the real engine binary ("cpu" composition, test
// signal a on Program): what "input.setGain" refuses, the Program box's
// alpha it gives, its ramp, a change at a wall-clock time, and the sound of
// the simulated card, which follows the gain too.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

// Each test gets an engine process of its own with a live on a 640x360 Program. Commands that must
// succeed go through ok(), refusals through engine_->call(), and the effect is read back by
// polling a's reported placements with boxes() and alpha().
class InputGain : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.env = test::captureRegistryEnv();
    options.leanRegistry = false;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    options.env["TOLVAN_ENGINE_TEST_CAPTURE"] = "1";
    engine_ = test::startedEngine(std::move(options));
    // A fatal failure in SetUp keeps the test body from running, so no test reaches a null
    // engine_.
    ASSERT_NE(engine_, nullptr);
    ok("production.configure", {{"width", 640}, {"height", 360}, {"fps", 30}});
    ok("input.addTestSignal", {{"inputId", "a"}, {"width", 320}, {"height", 180}});
    ASSERT_TRUE(test::waitForInputState(*engine_, "a", "live", 30s));
    ok("production.setProgram", {{"inputId", "a"}});
    // The tests read the placements at once, and alpha() gives 0 without a box, so none may start
    // before the box is reported.
    ASSERT_TRUE(eventually([&] { return boxes().size() == 1; }));
  }

  Json ok(const std::string& command, Json params = Json::object()) {
    return test::okResult(*engine_, command, std::move(params));
  }
  // a's Program boxes that show.
  std::vector<Json> boxes() {
    const Json a = test::inputEntry(*engine_, "a");
    if (a.is_null()) return {};
    return a["placements"]["program"].get<std::vector<Json>>();
  }
  // a's alpha on Program; 0 when it shows no box.
  double alpha() {
    // Anything but exactly one box gives 0, so a test that expects no box asks boxes() itself.
    const std::vector<Json> shown = boxes();
    return shown.size() == 1 ? shown[0]["alpha"].get<double>() : 0.0;
  }
  // True at the first report within 1e-6 of the value. It doesn't show that the value stays; a
  // test that needs that goes on reading alpha().
  bool alphaBecomes(double value) {
    return eventually([&] { return std::abs(alpha() - value) < 1e-6; }, 5s);
  }

  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(InputGain, RefusesWhatItCannotTake) {
  struct Case {
    Json params;
    const char* code;
    const char* message;
  };
  // The cases keep bare pointers into these two strings, so they must outlive the loop and stay
  // unmodified.
  const std::string rampRange = "rampMs must be a number from 0.000000 to 60000.000000";
  const std::string startRange =
      "startAtMs must be a number from 0.000000 to 1000000000000000.000000";
  // The limits are tried just outside: -1 and 60001 for a ramp of 0 to 60000. A wrong type
  // ("soon") must get the same message as a number out of range.
  const Case cases[] = {
      {{{"gain", 0.5}}, "BAD_REQUEST", "inputId is required"},
      {{{"inputId", "a"}, {"gain", 1.5}}, "BAD_REQUEST", "gain must be a number from 0 to 1"},
      {{{"inputId", "a"}, {"gain", -0.1}}, "BAD_REQUEST", "gain must be a number from 0 to 1"},
      {{{"inputId", "a"}, {"rampMs", -1}}, "BAD_REQUEST", rampRange.c_str()},
      {{{"inputId", "a"}, {"rampMs", 60001}}, "BAD_REQUEST", rampRange.c_str()},
      {{{"inputId", "a"}, {"startAtMs", -1}}, "BAD_REQUEST", startRange.c_str()},
      {{{"inputId", "a"}, {"startAtMs", "soon"}}, "BAD_REQUEST", startRange.c_str()},
      {{{"inputId", "x"}, {"gain", 0.5}}, "NOT_FOUND", "No input x"},
  };
  for (const Case& c : cases) {
    const Json response = engine_->call("input.setGain", c.params);
    EXPECT_EQ(response["success"], false) << c.params.dump();
    EXPECT_EQ(response["error"]["code"], c.code) << c.params.dump();
    EXPECT_EQ(response["error"]["message"], c.message) << c.params.dump();
    EXPECT_EQ(response["error"]["recoverable"], false) << c.params.dump();
  }
  EXPECT_DOUBLE_EQ(alpha(), 1.0) << "nothing changed";
}

TEST_F(InputGain, TheProgramBoxFollowsTheGainAndItsRamp) {
  // The answer is compared whole, so an extra field fails too.
  EXPECT_EQ(ok("input.setGain", {{"inputId", "a"}, {"gain", 0.5}}),
            (Json{{"gain", 0.5}, {"inputId", "a"}}));
  EXPECT_TRUE(alphaBecomes(0.5));
  ok("input.setGain", {{"inputId", "a"}, {"gain", 0}});
  EXPECT_TRUE(eventually([&] { return boxes().empty(); })) << "no box at gain 0";
  // Back to full gain, so that the ramp below starts from a visible box. From gain 0 the wait for
  // an empty Program would end at once, with nothing sampled.
  ok("input.setGain", {{"inputId", "a"}, {"gain", 1}});
  EXPECT_TRUE(alphaBecomes(1.0));

  ok("input.setGain", {{"inputId", "a"}, {"gain", 0}, {"rampMs", 1000}});
  std::vector<double> between;
  EXPECT_TRUE(eventually(
      [&] {
        // One read for each poll, so that the empty check and the alpha come from the same report.
        // Returning false keeps the sampling going until the box is gone.
        const std::vector<Json> shown = boxes();
        if (shown.empty()) return true;
        const double value = shown[0]["alpha"].get<double>();
        // Only values strictly inside count: 1 may be from before the ramp began.
        if (value > 0 && value < 1) between.push_back(value);
        return false;
      },
      5s))
      << "the box goes once the ramp ends";
  EXPECT_FALSE(between.empty()) << "no report caught the ramp midway";
  // Equal neighbours are allowed, as two polls can see the same value: 0.8, 0.8, 0.5 passes, while
  // 0.5, 0.6 fails.
  for (size_t i = 1; i < between.size(); ++i) EXPECT_LE(between[i], between[i - 1]);
}

TEST_F(InputGain, AChangeAtATimeWaitsForItUnlessALaterOneComes) {
  // The change is due at asked + 1000. The reads that expect the old alpha stop at asked + 900,
  // because a read takes time itself and one begun later could see the new value.
  const double asked = epochMsNow();
  EXPECT_EQ(ok("input.setGain", {{"inputId", "a"}, {"gain", 0.5}, {"startAtMs", asked + 1000}}),
            (Json{{"gain", 0.5}, {"inputId", "a"}}));
  // An answer held back until the change ran would take at least 1000 ms.
  EXPECT_LT(epochMsNow() - asked, 500) << "answered at once";
  while (epochMsNow() < asked + 900) EXPECT_DOUBLE_EQ(alpha(), 1.0) << "not before its time";
  EXPECT_TRUE(alphaBecomes(0.5));
  EXPECT_LT(epochMsNow() - asked, 2500) << "soon after its time";

  // A later change without a time drops the waiting one.
  const double again = epochMsNow();
  // Without the next command this one would bring alpha to 0.25 at again + 500. The reads below go
  // on until again + 1500, a full second past that.
  ok("input.setGain", {{"inputId", "a"}, {"gain", 0.25}, {"startAtMs", again + 500}});
  ok("input.setGain", {{"inputId", "a"}, {"gain", 1}});
  EXPECT_TRUE(alphaBecomes(1.0));
  while (epochMsNow() < again + 1500) EXPECT_DOUBLE_EQ(alpha(), 1.0) << "the dropped change ran";
}

TEST_F(InputGain, TheSoundOfAnInputFollowsItsGain) {
  ok("input.addCapture", {{"inputId", "c"}, {"deviceId", "test:card-1"}});
  ASSERT_TRUE(test::waitForInputState(*engine_, "c", "live", 30s));
  ok("production.setProgram", {{"inputId", "c"}});
  ok("audio.addSource", {{"sourceId", "c"}, {"input", "c"}});
  // The program's peak, both channels within half a dB of `db`.
  const auto peakReaches = [&](double db) {
    // messageCount() is taken at the call, so only reports that arrive after it count; an earlier
    // one could still show the level of the previous gain.
    return engine_
        ->waitForEvent("audio.levels", 15s,
                       [db](const Json& data) {
                         const Json& peak = data["program"]["peak"];
                         return peak.is_array() && peak.size() == 2 &&
                                std::abs(peak[0].get<double>() - db) <= 0.5 &&
                                std::abs(peak[1].get<double>() - db) <= 0.5;
                       },
                       engine_->messageCount())
        .has_value();
  };
  EXPECT_TRUE(peakReaches(-6.0));
  // Halving the amplitude takes off 20·log10(2), about 6.02 dB: from -6 to about -12, within the
  // half dB allowed.
  ok("input.setGain", {{"inputId", "c"}, {"gain", 0.5}});
  EXPECT_TRUE(peakReaches(-12.0));
  ok("input.setGain", {{"inputId", "c"}, {"gain", 0}});
  // Silence has no finite level in dB, so the report is expected to give -120 for it.
  EXPECT_TRUE(peakReaches(-120.0));
}

TEST_F(InputGain, AChangeHoursAheadDoesNotHoldUpShutdown) {
  // 3 * 3600e3 ms is three hours, far beyond the time the shutdown is given.
  ok("input.setGain", {{"inputId", "a"}, {"gain", 0}, {"startAtMs", epochMsNow() + 3 * 3600e3}});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->call("engine.shutdown")["success"], true);
  EXPECT_EQ(engine_->waitForExit(5s), 0);
  // waitForExit bounds only its own wait; this bounds the shutdown call and the exit together.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

}  // namespace
}  // namespace tolvan
