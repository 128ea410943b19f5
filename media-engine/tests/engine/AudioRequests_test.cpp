// The audio mixer's requests through the real engine binary on the lean
// registry: its state, the master, the inputs on Program (also timed), the
// diagnostics and a clean shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineProcess;
using namespace std::chrono_literals;

// Every test has its own engine process, which SetUp starts and greets; ok() and refused() then
// send requests and unwrap the result or the error. Most tests read the state back with
// audio.getState after a request, so that what the engine holds is checked and not just what it
// answered. The timed test sends the engine an absolute time and compares it with this process's
// clock. That is why epochMsNow reads system_clock: a steady clock has no epoch both sides could
// rely on.
double epochMsNow() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AudioRequests : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so no request goes to an
  // engine that didn't start or greet.
  void SetUp() override {
    ASSERT_TRUE(engine.start());
    ASSERT_EQ(engine.hello()["success"], true);
  }
  Json state() { return test::okResult(engine, "audio.getState"); }
  // The answer's result, or its error.
  Json ok(const std::string& command, const Json& params) {
    return test::okResult(engine, command, params);
  }
  Json refused(const std::string& command, const Json& params) {
    return test::errorOf(engine, command, params);
  }

  EngineProcess engine;
};

TEST_F(AudioRequests, TheStateWithNothingAddedAndTheDiagnosticsThenAShutdownThatExitsZero) {
  const Json s = state();
  EXPECT_EQ(s["sources"], Json::array());
  EXPECT_EQ(s["pipeline"], nullptr);
  EXPECT_EQ(s["monitorOutput"], nullptr);
  EXPECT_EQ(s["monitorElement"], nullptr);
  EXPECT_EQ(s["monitorRestarts"], 0);
  EXPECT_EQ(s["feeds"], Json::array());
  EXPECT_EQ(s["buses"], Json::array());
  EXPECT_EQ(s["programInputs"], Json::array());
  EXPECT_EQ(s["retiringPipelines"], 0);
  EXPECT_EQ(s["master"], (Json{{"gain", 1.0}, {"muted", false}}));
  // With no pipeline the levels are still there, at -120 dB on both channels, and not null as the
  // pipeline is.
  EXPECT_EQ(s["programLevels"], (Json{{"peak", {-120.0, -120.0}}, {"rms", {-120.0, -120.0}}}));

  const Json diagnostics = ok("diagnostics.get", Json::object());
  // Whole objects are compared, so a field that audio.getState has and diagnostics lacks must be
  // erased here, as "feeds" is.
  Json withoutFeeds = s;
  withoutFeeds.erase("feeds");
  EXPECT_EQ(diagnostics["audio"], withoutFeeds);

  EXPECT_EQ(engine.call("engine.shutdown")["success"], true);
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST_F(AudioRequests, SetMasterKeepsWhatIsNotGivenAndARefusalChangesNothing) {
  EXPECT_EQ(ok("audio.setMaster", Json::object()), (Json{{"gain", 1.0}, {"muted", false}}));
  EXPECT_EQ(ok("audio.setMaster", {{"gain", 1.5}, {"muted", true}}),
            (Json{{"gain", 1.5}, {"muted", true}}));
  // An empty request works as a read: 1.5 and true come back, so the request before was stored and
  // not merely echoed.
  EXPECT_EQ(ok("audio.setMaster", Json::object()), (Json{{"gain", 1.5}, {"muted", true}}));
  EXPECT_EQ(ok("audio.setMaster", {{"muted", false}}), (Json{{"gain", 1.5}, {"muted", false}}));

  struct Refusal {
    Json params;
    std::string messageStart;
  };
  // Three of the rows pair a good value with a bad one. Were the values applied one by one, the
  // gain of 0.5 or the mute would show in the state afterwards.
  const std::vector<Refusal> refusals = {
      {{{"gain", 0.5}, {"autoLevel", {{"targetDb", 5}}}}, "autoLevel: "},
      {{{"muted", true}, {"autoLevel", {{"enabled", "yes"}}}}, "autoLevel: "},
      {{{"gain", 2.5}}, ""},
      {{{"gain", 0.5}, {"muted", 1}}, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.params.dump());
    const Json error = refused("audio.setMaster", r.params);
    EXPECT_EQ(error["code"], "BAD_REQUEST");
    EXPECT_EQ(error["recoverable"], false);
    // rfind from position 0 matches only at the start. An empty messageStart matches there too, so
    // those rows check no wording.
    EXPECT_EQ(error["message"].get<std::string>().rfind(r.messageStart, 0), 0u) << error.dump();
    EXPECT_EQ(state()["master"], (Json{{"gain", 1.5}, {"muted", false}}));
  }

  // An auto level block alone, and a value that is not an object, which is
  // passed over.
  EXPECT_EQ(ok("audio.setMaster", {{"autoLevel", {{"enabled", true}}}}),
            (Json{{"gain", 1.5}, {"muted", false}}));
  // The gain beside the passed-over block takes effect, unlike the 0.5 beside the bad targetDb
  // above.
  EXPECT_EQ(ok("audio.setMaster", {{"gain", 0.25}, {"autoLevel", 5}}),
            (Json{{"gain", 0.25}, {"muted", false}}));
}

TEST_F(AudioRequests, SetProgramInputsChecksItsIds) {
  const std::string kArray = "inputIds must be an array of at most 64 input ids";
  const std::string kStrings = "inputIds must be strings of 1-128 characters";
  Json tooMany = Json::array();
  // 65 ids are one more than the limit; the last is erased further down to try exactly 64.
  for (int i = 0; i < 65; ++i) tooMany.push_back("cam" + std::to_string(i));
  struct Refusal {
    Json params;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {Json::object(), kArray},
      {{{"inputIds", "cam1"}}, kArray},
      {{{"inputIds", nullptr}}, kArray},
      {{{"inputIds", tooMany}}, kArray},
      {{{"inputIds", {"cam1", ""}}}, kStrings},
      {{{"inputIds", {"cam1", 5}}}, kStrings},
      {{{"inputIds", {std::string(129, 'x')}}}, kStrings},
      {{{"inputIds", {"cam1"}}, {"atMs", -1}}, ""},
  };
  for (const Refusal& r : refusals) {
    const Json error = refused("audio.setProgramInputs", r.params);
    EXPECT_EQ(error["code"], "BAD_REQUEST");
    // The row with a negative atMs has no message listed, so just its code is checked.
    if (!r.message.empty()) {
      EXPECT_EQ(error["message"], r.message) << r.params.dump().substr(0, 80);
    }
  }
  EXPECT_EQ(state()["programInputs"], Json::array()) << "a refusal changes nothing";

  tooMany.erase(tooMany.size() - 1);
  EXPECT_EQ(ok("audio.setProgramInputs", {{"inputIds", tooMany}})["inputIds"], tooMany);
  // 128 characters is the longest id accepted, one fewer than the id refused above.
  const Json longest = {std::string(128, 'x'), "cam1"};
  EXPECT_EQ(ok("audio.setProgramInputs", {{"inputIds", longest}}), (Json{{"inputIds", longest}}));
  EXPECT_EQ(state()["programInputs"], longest);
  EXPECT_EQ(ok("audio.setProgramInputs", {{"inputIds", Json::array()}, {"atMs", 5}}),
            (Json{{"inputIds", Json::array()}}))
      << "a time in the past applies at once";
  EXPECT_EQ(state()["programInputs"], Json::array());
}

TEST_F(AudioRequests, ATimedChangeAppliesNoEarlierThanItsTimeAndASupersededOneNever) {
  // What the state said, and when its answer came.
  struct Poll {
    double atMs;
    Json inputs;
  };
  std::vector<Poll> polls;
  auto pollUntil = [&](double untilMs) {
    while (epochMsNow() < untilMs) {
      const Json inputs = state()["programInputs"];
      // The time is taken after the answer came, so it can't be earlier than the moment the engine
      // read its state. A change applied on time therefore never looks early, however slow the
      // answer.
      polls.push_back({epochMsNow(), inputs});
      std::this_thread::sleep_for(20ms);
    }
  };

  const double due = epochMsNow() + 1000;
  EXPECT_EQ(ok("audio.setProgramInputs", {{"inputIds", {"cam1"}}, {"atMs", due}}),
            (Json{{"inputIds", {"cam1"}}}))
      << "answered at once";
  pollUntil(due + 1500);
  bool applied = false;
  for (const Poll& p : polls) {
    // Braces make Json{"cam1"} an array of one string, the shape of programInputs; a plain string
    // would never equal it.
    if (p.inputs == Json{"cam1"}) {
      applied = true;
      EXPECT_GE(p.atMs, due);
    } else {
      EXPECT_EQ(p.inputs, Json::array());
    }
  }
  // Without this the loop would also pass if the change never came.
  EXPECT_TRUE(applied);

  // A timed change superseded by a later timed one never applies; the later
  // one does, at its time.
  polls.clear();
  const double a = epochMsNow() + 500;
  // Both times fall inside the polling, which ends 800 ms after the later one. If "a" were not
  // dropped, it would show for about 500 ms, some twenty polls.
  const double b = a + 500;
  ok("audio.setProgramInputs", {{"inputIds", {"a"}}, {"atMs", a}});
  ok("audio.setProgramInputs", {{"inputIds", {"b"}}, {"atMs", b}});
  pollUntil(b + 800);
  for (const Poll& p : polls) {
    EXPECT_NE(p.inputs, Json{"a"});
    if (p.inputs == Json{"b"}) {
      EXPECT_GE(p.atMs, b);
    }
  }
  EXPECT_EQ(polls.back().inputs, Json{"b"});

  // Nor one superseded by a change at once.
  polls.clear();
  const double c = epochMsNow() + 500;
  ok("audio.setProgramInputs", {{"inputIds", {"c"}}, {"atMs", c}});
  ok("audio.setProgramInputs", {{"inputIds", {"now"}}});
  pollUntil(c + 800);
  // Polling starts after the change at once was answered, so even the first poll must show it.
  for (const Poll& p : polls) EXPECT_EQ(p.inputs, Json{"now"});
}

}  // namespace
}  // namespace tolvan
