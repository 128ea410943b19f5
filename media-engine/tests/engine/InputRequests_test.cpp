// Test-signal inputs through the real engine binary: adding them, their
// states, failures and retries, refreshing and removing them, and shutting
// down with inputs running.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

// Replies and state events are compared with this as whole JSON, so an extra, missing or renamed
// field fails the test. The name carries the pattern, which is smpte here because no accepted
// request names another.
const Json kTestSignalDevice = {
    {"api", "videotestsrc"}, {"id", "test-signal"}, {"name", "Test signal (smpte)"}};

// The mode given to a test signal when the request sets no size or rate. Only the format differs
// between tests, and the rate must appear both as a number and as a fraction.
Json mode(const std::string& format) {
  return {{"format", format}, {"compressed", false}, {"width", 1280},
          {"height", 720},    {"fps", 30.0},         {"framerate", "30/1"}};
}

// Each test gets a fresh fixture and starts an engine of its own, so event and log counts begin at
// nothing. The helpers re-read the engine's recorded history on each call and filter it, and they
// dereference engine_, so startEngine has to come first.
class InputRequests : public ::testing::Test {
 protected:
  void startEngine(std::map<std::string, std::optional<std::string>> env = {}) {
    EngineOptions options;
    options.env = std::move(env);
    // Set after the caller's map is moved in, so it wins over a value the caller gave for the same
    // key.
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine_ = test::startedEngine(std::move(options));
    ASSERT_NE(engine_, nullptr);
  }
  EngineProcess& engine() { return *engine_; }

  // The input.stateChanged data of one input, in order.
  std::vector<Json> states(const std::string& inputId) const {
    std::vector<Json> out;
    // An event without an inputId reads as "" and is passed over instead of throwing.
    for (const Json& data : engine_->events("input.stateChanged")) {
      if (data.value("inputId", "") == inputId) out.push_back(data);
    }
    return out;
  }
  std::vector<std::string> stateNames(const std::string& inputId) const {
    std::vector<std::string> out;
    for (const Json& data : states(inputId)) out.push_back(data["state"]);
    return out;
  }
  // Counts the events seen so far, not the current state, and is satisfied by more than `count`. A
  // test that compares the exact list must pick a moment when no further event is due.
  bool waitForStates(const std::string& inputId, size_t count) {
    // Retries alone take several seconds.
    return eventually([&] { return states(inputId).size() >= count; }, 30s);
  }
  // The states the production pipeline reported, in order.
  std::vector<Json> productionStates() const {
    std::vector<Json> out;
    for (const Json& data : engine_->events("pipeline.stateChanged")) {
      if (data.value("pipelineId", "") == "production") out.push_back(data);
    }
    return out;
  }
  // Log lines of the given level whose message begins with `prefix`.
  std::vector<std::string> logs(const std::string& level, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const Json& line : engine_->logLines()) {
      const std::string message = line.value("message", "");
      // rfind from position 0 can match only at the start, so this is a plain "starts with" test.
      if (line.value("level", "") == level && message.rfind(prefix, 0) == 0) {
        out.push_back(message);
      }
    }
    return out;
  }
  // Hands back the whole response, success or error, so that refusals can be examined as well.
  Json addTestSignal(Json params) {
    return engine_->call("input.addTestSignal", std::move(params));
  }

  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(InputRequests, ATestSignalIsAddedWithItsDeviceAndModeAndGoesLive) {
  startEngine();
  const Json response = addTestSignal({{"inputId", "a"}});
  ASSERT_EQ(response["success"], true) << response.dump();
  EXPECT_EQ(response["result"],
            (Json{{"inputId", "a"}, {"device", kTestSignalDevice}, {"mode", mode("NV12")}}));

  ASSERT_TRUE(waitForStates("a", 1));
  const Json first = states("a").front();
  EXPECT_EQ(first, (Json{{"inputId", "a"},
                         {"state", "live"},
                         {"error", nullptr},
                         {"device", kTestSignalDevice},
                         {"mode", mode("NV12")},
                         {"convertedTo", nullptr}}))
      << "no event before the input is live";
  // The event and the log line arrive separately, so the log is waited for before its lines are
  // counted.
  ASSERT_TRUE(engine().waitForLog("Source pipeline "));
  const auto firstFrame = logs("INFO", "Source pipeline ");
  ASSERT_EQ(firstFrame.size(), 1u);
  // What follows the prefix must be JSON on its own; parse throws on anything else and fails the
  // test.
  const Json record = Json::parse(firstFrame[0].substr(std::string("Source pipeline ").size()));
  EXPECT_EQ(record["result"], "first-frame");
  EXPECT_EQ(record["type"], "testSignal");
  EXPECT_TRUE(record["afterMs"].is_number_integer());
  EXPECT_EQ(logs("INFO", "Test signal a: ").front(), "Test signal a: smpte 1280x720@30");
}

TEST_F(InputRequests, RefusalsAddNothing) {
  startEngine();
  // Input a has to exist first: the "taken id" case collides with it.
  ASSERT_EQ(addTestSignal({{"inputId", "a"}})["success"], true);
  const Json yuy2 = {{"width", 1280}, {"height", 720}, {"framerate", "30/1"}, {"format", "YUY2"}};

  struct Case {
    const char* name;
    Json params;
    std::string message;
  };
  // Each request breaks one rule, so the message shows which check refused it: 62 is even but
  // below 64, and 1281 is in range but odd. The odd height sent with a bad mode breaks two, and
  // the size must be reported first.
  const Case cases[] = {
      {"no id", Json::object(), "inputId is required"},
      {"width out of range",
       {{"inputId", "b"}, {"width", 62}},
       "width must be an integer from 64 to 7680"},
      {"pattern with a capital",
       {{"inputId", "b"}, {"pattern", "Ball"}},
       "pattern must be one of: smpte, ball, bar, snow, black, white, colors, smpte100, pinwheel"},
      {"odd width", {{"inputId", "b"}, {"width", 1281}}, "width and height must be even"},
      {"odd height before the mode is read",
       {{"inputId", "b"}, {"height", 721}, {"mode", "bad"}},
       "width and height must be even"},
      {"bad mode", {{"inputId", "b"}, {"mode", "bad"}}, "mode must be an object"},
      {"taken id", {{"inputId", "a"}}, "Input a already exists"},
      {"mode the test signal can't make",
       {{"inputId", "b"}, {"mode", yuy2}},
       "The test signal doesn't offer 1280x720 at 30.00 fps (YUY2)"},
  };
  for (const Case& c : cases) {
    const Json response = addTestSignal(c.params);
    EXPECT_EQ(response["success"], false) << c.name;
    EXPECT_EQ(response["error"]["code"], "BAD_REQUEST") << c.name;
    EXPECT_EQ(response["error"]["message"], c.message) << c.name;
    EXPECT_EQ(response["error"]["recoverable"], false) << c.name;
  }
  // Removing an unknown id succeeds with removed false, so a leftover b would show up here as
  // true.
  EXPECT_EQ(engine().call("input.remove", {{"inputId", "b"}})["result"], (Json{{"removed", false}}))
      << "no refusal added an input";
  EXPECT_EQ(logs("INFO", "Test signal b").size(), 0u);

  // Converting meets the request; the state reports the conversion.
  Json convert = yuy2;
  // The same mode was refused above; this flag alone makes it acceptable. The reply then names the
  // NV12 mode the signal really runs in, while convertedTo gives the size and rate asked for,
  // without a format.
  convert["convert"] = true;
  const Json converted = addTestSignal({{"inputId", "c"}, {"mode", convert}});
  ASSERT_EQ(converted["success"], true) << converted.dump();
  EXPECT_EQ(converted["result"]["mode"], mode("NV12"));
  ASSERT_TRUE(waitForStates("c", 1));
  EXPECT_EQ(states("c")[0]["convertedTo"],
            (Json{{"width", 1280}, {"height", 720}, {"fps", 30.0}, {"framerate", "30/1"}}));
  EXPECT_TRUE(states("b").empty());
}

TEST_F(InputRequests, TheTestSignalFormatComesFromTheEnvironment) {
  startEngine({{"TOLVAN_ENGINE_TEST_SIGNAL_FORMAT", "I420"}});
  const Json response = addTestSignal({{"inputId", "a"}});
  ASSERT_EQ(response["success"], true) << response.dump();
  // The request is the default one, so a changed format can only come from the environment.
  EXPECT_EQ(response["result"]["mode"], mode("I420"));
  ASSERT_TRUE(waitForStates("a", 1));
  EXPECT_EQ(states("a")[0]["state"], "live");
}

TEST_F(InputRequests, AFailingInputIsRetriedAfterOneTwoAndFiveSecondsWhileProductionRuns) {
  startEngine();
  // At 30 frames a second each attempt stays live for about one second before it fails. Going live
  // again for that long must not reset the delay, or all three would be 1000 ms.
  ASSERT_EQ(addTestSignal({{"inputId", "a"}, {"errorAfterFrames", 30}})["success"], true);
  // live, error (1 s), starting, live, error (2 s), starting, live, error (5 s)
  ASSERT_TRUE(waitForStates("a", 8)) << testing::PrintToString(stateNames("a"));
  // Taken right after the eighth event, when the next retry is still 5 s away, so the list can be
  // compared exactly.
  const std::vector<Json> seen = states("a");
  EXPECT_EQ(stateNames("a"), (std::vector<std::string>{"live", "error", "starting", "live", "error",
                                                       "starting", "live", "error"}));
  const int delays[] = {1000, 2000, 5000};
  // Where "error" stands in the list above: a retry adds starting, live and error, so the
  // positions are three apart.
  const int indices[] = {1, 4, 7};
  for (int i = 0; i < 3; ++i) {
    const Json& failure = seen[static_cast<size_t>(indices[i])];
    EXPECT_EQ(failure["retryInMs"], delays[i]);
    const std::string error = failure["error"];
    // For 1000 ms this ends in "1 s". The dash takes several bytes, but both sides are measured in
    // bytes, so the lengths agree.
    const std::string ending = " — trying again in " + std::to_string(delays[i] / 1000) + " s";
    // Guards the subtraction below: with a shorter error the unsigned offset would wrap and substr
    // would throw.
    ASSERT_GE(error.size(), ending.size());
    EXPECT_EQ(error.substr(error.size() - ending.size()), ending) << error;
    EXPECT_EQ(failure["device"], kTestSignalDevice);
  }
  for (const Json& state : seen) {
    if (state["state"] != "error") {
      EXPECT_FALSE(state.contains("retryInMs")) << state.dump();
    }
  }

  // The log lines come on standard error, which may trail the events.
  EXPECT_TRUE(eventually([&] {
    return logs("WARNING", "Input a failed: ").size() >= 3 &&
           logs("WARNING", "Source pipeline ").size() >= 3;
  }));
  const auto failures = logs("WARNING", "Input a failed: ");
  ASSERT_EQ(failures.size(), 3u);
  const std::string keepRunning = " — Preview/Program keep running";
  EXPECT_EQ(failures[0].substr(failures[0].size() - keepRunning.size()), keepRunning);
  const auto records = logs("WARNING", "Source pipeline ");
  ASSERT_EQ(records.size(), 3u);
  const Json record = Json::parse(records[0].substr(std::string("Source pipeline ").size()));
  EXPECT_EQ(record["result"], "failed");
  EXPECT_EQ(record["stage"], "after-first-frame");
  EXPECT_EQ(record["firstFrame"], true);
  EXPECT_EQ(record["type"], "testSignal");
  EXPECT_EQ(record["inputId"], "a");
  EXPECT_EQ(record["name"], "Test signal (smpte)");

  const auto production = productionStates();
  ASSERT_FALSE(production.empty());
  EXPECT_EQ(production.back()["state"], "playing");
  // The last state alone isn't enough, since production could have stopped and started again; the
  // whole history is searched for a stop.
  for (const Json& state : production) {
    EXPECT_NE(state["state"], "stopping") << "an input's failure left production alone";
  }
}

TEST_F(InputRequests, RefreshReopensAndRemoveRetiresProductionWithTheLastInput) {
  startEngine();
  ASSERT_EQ(addTestSignal({{"inputId", "a"}})["success"], true);
  ASSERT_TRUE(waitForStates("a", 1));

  const Json refreshed = engine().call("input.refresh", {{"inputId", "a"}});
  EXPECT_EQ(refreshed["result"], (Json{{"inputId", "a"}}));
  // Three in all: the first live, then starting and live from the reopening. No error comes
  // between them, which sets a refresh apart from a retry.
  ASSERT_TRUE(waitForStates("a", 3));
  EXPECT_EQ(stateNames("a"), (std::vector<std::string>{"live", "starting", "live"}));
  EXPECT_TRUE(engine().waitForLog("Input a: refreshed by the operator — reopening"));

  // Refresh answers an unknown id with an error, whereas remove, below, answers it with removed
  // false.
  const Json unknown = engine().call("input.refresh", {{"inputId", "nobody"}});
  EXPECT_EQ(unknown["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(unknown["error"]["message"], "No input nobody");

  EXPECT_EQ(engine().call("input.remove", {{"inputId", "a"}})["result"], (Json{{"removed", true}}));
  ASSERT_TRUE(waitForStates("a", 4));
  // The final event carries no device or mode, unlike the live one.
  EXPECT_EQ(states("a")[3], (Json{{"inputId", "a"}, {"state", "removed"}, {"error", nullptr}}));
  // Production stops after the remove has been answered, so its state is polled.
  ASSERT_TRUE(eventually([&] {
    const auto production = productionStates();
    return !production.empty() && production.back()["state"] == "stopped";
  }));
  EXPECT_EQ(productionStates().back()["reason"], "no native inputs left");
  EXPECT_EQ(engine().call("input.remove", {{"inputId", "a"}})["result"],
            (Json{{"removed", false}}));
}

TEST_F(InputRequests, AnInputRemovedWhileWaitingForARetrySendsNothingMore) {
  startEngine();
  ASSERT_EQ(addTestSignal({{"inputId", "a"}, {"errorAfterFrames", 10}})["success"], true);
  // Live, then error after ten frames, about a third of a second. The removal below has to land
  // within the one second before the retry.
  ASSERT_TRUE(waitForStates("a", 2));
  ASSERT_EQ(stateNames("a")[1], "error");
  ASSERT_EQ(engine().call("input.remove", {{"inputId", "a"}})["result"], (Json{{"removed", true}}));
  // Three heartbeats later the retry, due after one second, would have come.
  const size_t beats = engine().events("engine.heartbeat").size();
  // Counted from the beats already seen, so that three new ones must pass. A retry that outlived
  // the removal would add "starting" to the list.
  ASSERT_TRUE(engine().waitForEventCount("engine.heartbeat", beats + 3));
  EXPECT_EQ(stateNames("a"), (std::vector<std::string>{"live", "error", "removed"}));
}

struct ShutdownCase {
  const char* name;
  std::vector<std::string> inputs;
  std::map<std::string, std::optional<std::string>> env;
  bool live;  // wait for the inputs to go live, else for frames at their hand-off
};

// GoogleTest finds this by its name and prints the case's name instead of its raw bytes.
void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }

class ShutdownWithInputs : public InputRequests,
                           public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownWithInputs, EndsCleanlyInTime) {
  const ShutdownCase& c = GetParam();
  startEngine(c.env);
  // All inputs are added before any is waited for, so they start up together.
  for (const std::string& id : c.inputs) {
    ASSERT_EQ(addTestSignal({{"inputId", id}})["success"], true);
  }
  for (const std::string& id : c.inputs) {
    if (c.live) {
      ASSERT_TRUE(waitForStates(id, 1)) << id;
      ASSERT_EQ(states(id)[0]["state"], "live") << id;
      continue;
    }
    // With a 60 s hand-off, live wouldn't come within the 30 s that waitForStates allows. One
    // counted frame in the input's own pipeline shows that a frame is there for the stop to meet.
    ASSERT_TRUE(engine().waitForEvent("pipeline.stats", 20s, [&id](const Json& stats) {
      return stats.value("pipelineId", "") == "input:" + id && stats.value("frames", 0) >= 1;
    })) << id;
  }
  EXPECT_EQ(engine().call("engine.shutdown")["success"], true);
  // The runtime ends a shutdown still running after 5 s with status 5.
  EXPECT_EQ(engine().waitForExit(10s), 0);
  EXPECT_TRUE(engine().waitForLog("Shut down cleanly (exit code 0)"));
}

// The delay applies by name, so a and b run at full speed. A 1.5 s frame fits within a stop's 3 s
// bound, while a 60 s one runs into it; two such stops pass only if they overlap, since 6 s
// exceeds the 5 s limit. The names become part of the test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Engine, ShutdownWithInputs,
    ::testing::Values(ShutdownCase{"twoLive", {"a", "b"}, {}, true},
                      // Each frame of an input named slow* waits that long at its hand-off,
                      // and a stop waits for the frame in hand.
                      ShutdownCase{"threeSlow",
                                   {"slow1", "slow2", "slow3"},
                                   {{"TOLVAN_ENGINE_TEST_HARDWARE", "slow-input=1500"}},
                                   true},
                      // Stops that hang past their 3 s bound, one after the other, would
                      // take 6 s.
                      ShutdownCase{"twoHanging",
                                   {"slow1", "slow2"},
                                   {{"TOLVAN_ENGINE_TEST_HARDWARE", "slow-input=60000"}},
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan
