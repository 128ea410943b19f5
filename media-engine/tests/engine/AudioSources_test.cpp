// Audio sources through the real engine binary on the lean registry (the
// audio plugins, no sound-device sink or source): a test tone added, mixed,
// metered, controlled and removed; failures retried; a crackling source
// reopened and then left alone; the refusals and the device listings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests drive sources by request and judge them by the answers, the events the engine posts
// and its log. The fixture's helpers search the whole message history, so a test that expects
// something new takes a mark, the message count or the index of a known event, and searches from
// there. Levels are matched exactly against peak() pairs, while state that settles later is polled
// with eventually(). The two constants are what the engine answers for a plain test tone with no
// controls given.
const Json kToneDevice = {{"id", "test-tone"}, {"name", "Test tone (1000 Hz)"},
                          {"api", "audiotestsrc"}};
// An empty "sends" still leaves the source on the program mix; it takes a "master" entry with "on"
// false to remove it, as the controls test shows.
const Json kDefaultControls = {{"gain", 1.0},          {"includeInMix", true},
                               {"muted", false},       {"soloed", false},
                               {"followsInputId", nullptr}, {"sends", Json::object()}};

// Left and right at the same level. A 0.5 sine is nearer -6.02 dB, so comparing it exactly with
// -6.0 counts on the engine reporting rounded values.
Json peak(double db) { return Json{db, db}; }

// The value at a JSON pointer, or null when there is none.
Json at(const Json& data, const char* pointer) {
  // at() throws on a missing path, so contains() is asked first. A levels event from before a
  // source is metered then just fails to match and doesn't end the wait with an exception.
  const Json::json_pointer path(pointer);
  return data.contains(path) ? data.at(path) : Json();
}

// The engine is held by pointer and made in start(), so a derived fixture can choose its options
// before the process exists.
class AudioSources : public ::testing::Test {
 protected:
  void start(EngineOptions options = {}) {
    engine = test::startedEngine(std::move(options));
    ASSERT_NE(engine, nullptr);
  }
  void SetUp() override {
    // googletest constructs the whole fixture before it calls SetUp, so a derived constructor has
    // already had its chance to set the flag.
    if (!delayedStart_) start();
  }

  Json ok(const std::string& command, const Json& params = Json::object()) {
    return test::okResult(*engine, command, params);
  }
  Json source(const std::string& id) {
    // The state is kept in a local because the loop below refers into it; looping over a member of
    // the temporary answer would leave the reference dangling.
    const Json state = ok("audio.getState");
    for (const Json& s : state["sources"]) {
      if (s["id"] == id) return s;
    }
    // Indexing this returned null with a key gives null again, so a comparison such as
    // source("t")["gains"] == gains fails without throwing.
    return nullptr;
  }
  // The data of the first state change of that source from message `from`
  // on.
  std::optional<Json> stateChange(const std::string& id, const std::string& state,
                                  size_t from = 0, std::chrono::milliseconds bound = 15s) {
    // With `from` left at 0, a change that came long ago matches too. To see a second "live", pass
    // an index after the first.
    const auto found = engine->waitForEvent(
        "audio.sourceStateChanged", bound,
        [&](const Json& d) { return d["sourceId"] == id && d["state"] == state; }, from);
    return found ? std::optional<Json>((*found)["data"]) : std::nullopt;
  }
  // The index of the first message that is that event with that data.
  size_t indexOf(const std::string& event, const Json& data) {
    const std::vector<Json> messages = engine->messages();
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].value("event", "") == event && messages[i]["data"] == data) return i;
    }
    // The failure is not fatal, so the test goes on. The count returned lies past every message in
    // the copy, and a search from there can't match an old one.
    ADD_FAILURE() << event << " " << data.dump() << " never came";
    return messages.size();
  }
  std::vector<Json> stateChanges(const std::string& id) {
    std::vector<Json> found;
    for (const Json& data : engine->events("audio.sourceStateChanged")) {
      if (data["sourceId"] == id) found.push_back(data);
    }
    return found;
  }
  // Waits for levels with the program and (unless empty) the source "t" at
  // those peaks, from message `from` on.
  bool levelsReach(const Json& program, const Json& tone = nullptr, size_t from = 0) {
    return engine
        ->waitForEvent(
            "audio.levels", 15s,
            [&](const Json& d) {
              // Both peaks must be right in the same report. A null `tone` means the source isn't
              // checked, not that it should be absent.
              return at(d, "/program/peak") == program &&
                     (tone.is_null() || at(d, "/sources/t/peak") == tone);
            },
            from)
        .has_value();
  }
  size_t logCount(const std::string& text) {
    size_t n = 0;
    for (const Json& line : engine->logLines()) {
      // A line counts once however often the text occurs in it, and a line without a message
      // counts as empty.
      n += line.value("message", "").find(text) != std::string::npos;
    }
    return n;
  }

  bool delayedStart_ = false;
  std::unique_ptr<EngineProcess> engine;
};

TEST_F(AudioSources, ATestToneIsAddedHeardMeteredAndRemoved) {
  EXPECT_EQ(ok("audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}}),
            (Json{{"sourceId", "t"}, {"device", kToneDevice}, {"controls", kDefaultControls}}));
  ASSERT_TRUE(stateChange("t", "live"));
  // Copied after "live" was seen, so the change to "starting" before it is already in the list.
  const std::vector<Json> changes = stateChanges("t");
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0], (Json{{"sourceId", "t"}, {"state", "starting"}, {"error", nullptr},
                              {"device", kToneDevice}}));
  EXPECT_EQ(changes[1]["state"], "live");
  EXPECT_EQ(changes[1]["error"], nullptr);

  // A 0.5 sine: -6 dB on the source and, once its ramp has landed, on the
  // program mix.
  ASSERT_TRUE(levelsReach(peak(-6.0), peak(-6.0)));
  const Json s = source("t");
  EXPECT_EQ(s["state"], "live");
  EXPECT_EQ(s["gains"], (Json{{"program", 1.0}, {"monitor", 1.0}}));
  EXPECT_EQ(s["restarts"], 0);

  // Levels every 50 ms.
  const size_t mark = engine->events("audio.levels").size();
  // Forty reports at 50 ms take about 2 s. The bounds allow from 37.5 to 100 ms a report, which
  // leaves room for a loaded machine.
  const Clock::time_point before = Clock::now();
  ASSERT_TRUE(engine->waitForEventCount("audio.levels", mark + 40));
  const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 4.0);

  // Marked before the request, so the "removed" event can't slip in ahead of the search.
  const size_t beforeRemoval = engine->messageCount();
  EXPECT_EQ(ok("audio.removeSource", {{"sourceId", "t"}}), (Json{{"removed", true}}));
  const auto removed = stateChange("t", "removed", beforeRemoval);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (Json{{"sourceId", "t"}, {"state", "removed"}, {"error", nullptr}}));
  EXPECT_TRUE(engine->waitForEvent("pipeline.stateChanged", 15s, [](const Json& d) {
    return d["pipelineId"] == "program-audio" && d["state"] == "stopping" &&
           d["reason"] == "no audio sources left";
  }));
  // The removal is answered before the mix is gone, so the pipeline is polled until it is null.
  EXPECT_TRUE(test::eventually([&] { return ok("audio.getState")["pipeline"].is_null(); }));
  EXPECT_EQ(ok("audio.getState")["sources"], Json::array());
  // Removing a source that isn't there succeeds and says false; it is not an error.
  EXPECT_EQ(ok("audio.removeSource", {{"sourceId", "t"}}), (Json{{"removed", false}}));
}

TEST_F(AudioSources, ControlsMoveOnlyTheMixesTheyAreFor) {
  ok("audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}});
  ASSERT_TRUE(levelsReach(peak(-6.0), peak(-6.0)));

  struct Row {
    Json controls;
    double program;  // dB; the source itself stays at -6
    Json gains;
  };
  // The rows build on each other, since setSource keeps what isn't given; that is why the second
  // row puts the gain back to 1.0. Halving the gain takes 6 dB off, from -6 to -12. includeInMix
  // and the master send act on the program mix only, while muted acts on the monitor mix only: the
  // third row is muted and still at -6 on Program.
  const std::vector<Row> rows = {
      {{{"gain", 0.5}}, -12.0, {{"program", 0.5}, {"monitor", 0.5}}},
      {{{"gain", 1.0}, {"includeInMix", false}}, -120.0, {{"program", 0.0}, {"monitor", 1.0}}},
      {{{"includeInMix", true}, {"muted", true}}, -6.0, {{"program", 1.0}, {"monitor", 0.0}}},
      {{{"muted", false}, {"sends", {{"master", {{"on", false}}}}}},
       -120.0,
       {{"program", 0.0}, {"monitor", 1.0}}},
      {{{"sends", {{"master", {{"on", true}, {"level", 1.0}}}}}},
       -6.0,
       {{"program", 1.0}, {"monitor", 1.0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.controls.dump());
    Json params = row.controls;
    params["sourceId"] = "t";
    const Json answer = ok("audio.setSource", params);
    EXPECT_EQ(answer["sourceId"], "t");
    EXPECT_EQ(answer["controls"], source("t")["controls"]);
    // Without the mark, the -6 of the third row would match reports from before the loop.
    // Neighbouring rows also differ in their program level, so a late report from the row before
    // can't pass for the new one.
    const size_t mark = engine->messageCount();
    ASSERT_TRUE(levelsReach(peak(row.program), peak(-6.0), mark));
    EXPECT_TRUE(test::eventually([&] { return source("t")["gains"] == row.gains; }))
        << source("t")["gains"].dump();
  }

  // Processing works on the source before every mix; the processor takes
  // new settings at its next block.
  EXPECT_EQ(ok("audio.setProcessing", {{"sourceId", "t"}, {"balance", -1}}),
            (Json{{"sourceId", "t"}, {"active", true}}));
  // The same pair is expected of the source and the program, since processing comes before the
  // source's own meter. The controls above left that meter at -6.
  const Json leftOnly = {-6.0, -120.0};
  ASSERT_TRUE(levelsReach(leftOnly, leftOnly, engine->messageCount()));
  // Unlike setSource and setMaster, setProcessing doesn't keep what isn't given: with no settings
  // the balance of -1 is gone and both channels return to -6.
  EXPECT_EQ(ok("audio.setProcessing", {{"sourceId", "t"}}),
            (Json{{"sourceId", "t"}, {"active", false}}));
  ASSERT_TRUE(levelsReach(peak(-6.0), peak(-6.0), engine->messageCount()));

  // A muted master silences the program mix at once, with no ramp between.
  const size_t mark = engine->messageCount();
  // The source's program gain stays at 1.0 although the program falls to -120, so this mute acts
  // on the mix and not on the source's program gain. In the monitor mix it does show in the
  // source's gain, which goes to 0.
  ok("audio.setMaster", {{"muted", true}});
  ASSERT_TRUE(levelsReach(peak(-120.0), peak(-6.0), mark));
  const std::vector<Json> messages = engine->messages();
  // Every report since the mark is checked, because a ramp would show as a level between the two
  // and the wait above would have passed over it.
  for (size_t i = mark; i < messages.size(); ++i) {
    if (messages[i].value("event", "") != "audio.levels") continue;
    const Json& program = messages[i]["data"]["program"]["peak"];
    EXPECT_TRUE(program == peak(-6.0) || program == peak(-120.0)) << program.dump();
  }
  // The monitor mix follows the master through the ramp.
  EXPECT_TRUE(test::eventually(
      [&] { return source("t")["gains"] == Json{{"program", 1.0}, {"monitor", 0.0}}; }))
      << source("t")["gains"].dump();
}

TEST_F(AudioSources, FailingSourcesAreRetriedAndComeBack) {
  // Adding either source succeeds, though both go on to fail: a failure while opening or running
  // comes as a state change, not as the answer to addSource.
  ok("audio.addSource", {{"sourceId", "t"}, {"testTone", {{"errorAfterBuffers", 200}}}});
  // Refused by its capture at every attempt, retried like any failure.
  ok("audio.addSource", {{"sourceId", "s"}, {"system", true}, {"input", "ignored"}});

  const auto failed = stateChange("t", "error");
  ASSERT_TRUE(failed);
  // Only the ending is compared, as it must agree with retryInMs: 1000 ms reads as "1 s".
  const std::string text = (*failed)["error"];
  EXPECT_TRUE(text.ends_with(" — trying again in 1 s")) << text;
  EXPECT_EQ((*failed)["retryInMs"], 1000);
  EXPECT_TRUE(engine->waitForLog("Audio source t failed: "));
  // The retry is looked for after the failure itself, not after the moment
  // this thread got to it: on a loaded machine that may be a second later.
  const size_t afterFailure = indexOf("audio.sourceStateChanged", *failed) + 1;
  ASSERT_TRUE(stateChange("t", "starting", afterFailure));
  ASSERT_TRUE(stateChange("t", "live", afterFailure));
  EXPECT_EQ(source("t")["restarts"], 1);
  // The restart count must reach the pipeline's statistics as well as audio.getState.
  EXPECT_TRUE(engine->waitForEvent("pipeline.stats", 15s, [](const Json& d) {
    return d["pipelineId"] == "program-audio" && at(d, "/sources/t/restarts") == 1;
  }));

  const std::string systemText =
      "Couldn't capture this computer's sound: Capturing this Mac's own sound isn't in the "
      "media engine yet";
  std::vector<int> delays;
  ASSERT_TRUE(test::eventually([&] {
    // Each try reads all changes of "s" again from the beginning, so delays left from the last try
    // would be counted twice.
    delays.clear();
    for (const Json& change : stateChanges("s")) {
      if (change["state"] != "error") continue;
      const int delay = change["retryInMs"];
      EXPECT_EQ(change["error"], systemText + " — trying again in " +
                                     std::to_string(delay / 1000) + " s");
      delays.push_back(delay);
    }
    return delays.size() >= 2;
  }));
  EXPECT_EQ(delays[0], 1000);
  EXPECT_EQ(delays[1], 2000);
  // "system" wins over "input" when both are given: the device is the internal audio and the input
  // id plays no part.
  EXPECT_EQ(source("s")["device"],
            (Json{{"id", "system"}, {"name", "Internal audio"}, {"api", "pulse-monitor"}}));
}

// Puts off the start, because the environment variable that makes the tone crackle must be in the
// options before the process is launched.
class CracklingSource : public AudioSources {
 protected:
  CracklingSource() { delayedStart_ = true; }
};

TEST_F(CracklingSource, IsReopenedThreeTimesThenLeftRunning) {
  EngineOptions options;
  options.env["TOLVAN_ENGINE_TEST_AUDIO_SKIP_EVERY"] = "5";
  start(options);
  ok("audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}});

  ASSERT_TRUE(engine->waitForLog(" is crackling ("));
  const auto reopened = stateChange("t", "error");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)["error"], "The sound was crackling, so it was restarted — trying again in 1 s");

  // Reopened after 1, 2 and 5 s; the fourth crackle is only logged.
  ASSERT_TRUE(engine->waitForLog(" still crackles after ", 60s));
  // The fourth crackle is logged in other words, so it doesn't raise this count to four.
  EXPECT_EQ(logCount(" is crackling ("), 3u);
  const size_t mark = engine->messageCount();
  // Eighty more reports are about 4 s of running, time for a fourth restart or a repeated log line
  // to show itself.
  ASSERT_TRUE(engine->waitForEventCount("audio.levels",
                                        engine->events("audio.levels").size() + 80));
  EXPECT_EQ(logCount(" still crackles after "), 1u);
  EXPECT_EQ(source("t")["state"], "live");
  EXPECT_EQ(source("t")["restarts"], 3);
  // A bound of 0 ms waits for nothing new: it looks only through what came since the mark.
  EXPECT_FALSE(stateChange("t", "error", mark, 0ms)) << "left running";
}

TEST_F(AudioSources, RefusalsAndTheDeviceListings) {
  EXPECT_EQ(ok("devices.listAudioInputs"), (Json{{"inputs", Json::array()}}));
  EXPECT_EQ(ok("devices.listAudioOutputs"), (Json{{"outputs", Json::array()}}));
  // Both stay for the whole test, for the rows that need an id already taken and an internal audio
  // already in use.
  ok("audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}});
  ok("audio.addSource", {{"sourceId", "s"}, {"system", true}});

  // One more than the 17 sends allowed, which is room for the 16 buses of audio.setBuses and
  // "master".
  Json eighteen = Json::object();
  for (int i = 0; i < 18; ++i) eighteen["b" + std::to_string(i)] = Json::object();
  struct Refusal {
    std::string command;
    Json params;
    std::string code;
    std::string message;
  };
  const std::string bad = "BAD_REQUEST";
  const std::string missing = "NOT_FOUND";
  // The order of checks shows in the rows for the unknown source "u". setSource looks for the
  // source first, so a gain of 5 still gets NOT_FOUND. setProcessing reads its settings first, so
  // a ratio of 0.5 gets BAD_REQUEST and NOT_FOUND comes only when the settings are good.
  const std::vector<Refusal> refusals = {
      {"audio.addSource", {{"testTone", Json::object()}}, bad, "sourceId is required"},
      {"audio.addSource", {{"sourceId", std::string(129, 'x')}, {"testTone", Json::object()}},
       bad, "sourceId must be a string of 1 to 128 characters"},
      {"audio.addSource", {{"sourceId", "u"}}, bad,
       "deviceId, name, testTone, input or system is required"},
      {"audio.addSource", {{"sourceId", "u"}, {"testTone", nullptr}}, bad,
       "testTone must be an object"},
      {"audio.addSource", {{"sourceId", "u"}, {"testTone", {{"frequency", 10}}}}, bad,
       "testTone: frequency must be a number from 20.000000 to 20000.000000"},
      {"audio.addSource", {{"sourceId", "u"}, {"testTone", {{"volume", 2}}}}, bad,
       "testTone: volume must be a number from 0 to 1"},
      {"audio.addSource", {{"sourceId", "u"}, {"input", ""}}, bad,
       "input must be a string of 1 to 128 characters"},
      {"audio.addSource", {{"sourceId", "u"}, {"testTone", Json::object()}, {"controls", 5}},
       bad, "controls must be an object"},
      {"audio.addSource",
       {{"sourceId", "u"}, {"testTone", Json::object()}, {"controls", {{"sends", eighteen}}}},
       bad, "controls: sends must be an object of at most 17 buses"},
      {"audio.addSource",
       {{"sourceId", "u"},
        {"testTone", Json::object()},
        {"controls", {{"sends", {{"monitor", Json::object()}}}}}},
       bad, "controls: sends: \"monitor\" isn't a bus id"},
      {"audio.addSource",
       {{"sourceId", "u"}, {"testTone", Json::object()}, {"controls", {{"sends", {{"master", 1}}}}}},
       bad, "controls: sends.master must be an object"},
      {"audio.addSource",
       {{"sourceId", "u"},
        {"testTone", Json::object()},
        {"controls", {{"sends", {{"master", {{"level", 3}}}}}}}},
       bad, "controls: sends.master: level must be a number from 0.000000 to 2.000000"},
      {"audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}}, bad,
       "Audio source t already exists"},
      {"audio.addSource", {{"sourceId", "u"}, {"input", "x"}}, bad,
       "Input x has no sound in the media engine"},
      {"audio.addSource", {{"sourceId", "u"}, {"system", true}}, bad,
       "Internal audio is already audio source s"},
      {"audio.addSource", {{"sourceId", "u"}, {"deviceId", "nope"}}, missing,
       "No audio input with id nope"},
      {"audio.addSource", {{"sourceId", "u"}, {"name", "Desk mic"}}, missing,
       "The media engine can't see an audio input named \"Desk mic\""},
      {"audio.removeSource", Json::object(), bad, "sourceId is required"},
      {"audio.setSource", {{"sourceId", "u"}, {"gain", 5}}, missing, "No audio source u"},
      {"audio.setSource", {{"sourceId", "t"}, {"gain", 5}}, bad,
       "gain must be a number from 0.000000 to 2.000000"},
      {"audio.setSource", {{"sourceId", "t"}, {"followsInputId", 5}}, bad,
       "followsInputId must be a string of 1 to 128 characters"},
      {"audio.setProcessing", {{"sourceId", "u"}}, missing, "No audio source u"},
      {"audio.setProcessing", {{"sourceId", "u"}, {"compressor", {{"ratio", 0.5}}}}, bad,
       "ratio must be a number from 1.000000 to 100.000000"},
      {"audio.setProcessing", {{"sourceId", "t"}, {"channelMix", "both"}}, bad,
       "channelMix must be one of: normal, swap, left, right"},
  };
  const Json before = ok("audio.getState")["sources"];
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.command + " " + r.params.dump().substr(0, 120));
    const Json response = engine->call(r.command, r.params);
    ASSERT_EQ(response["success"], false) << response.dump();
    EXPECT_EQ(response["error"]["code"], r.code);
    EXPECT_EQ(response["error"]["message"], r.message);
    // A missing source or device may turn up later, so NOT_FOUND is recoverable; a malformed
    // request stays wrong however often it is sent.
    EXPECT_EQ(response["error"]["recoverable"], r.code == missing);
  }
  const Json after = ok("audio.getState")["sources"];
  ASSERT_EQ(after.size(), 2u) << "a refusal changes nothing";
  // Only the controls are compared. The state and restarts of "s" move on by themselves while its
  // capture is retried.
  EXPECT_EQ(after[0]["controls"], before[0]["controls"]);

  // What is accepted beside them: a send that starts from the default, a
  // follow cleared by null, a block given without "enabled" that stays off,
  // and a block that is not an object, which is passed over.
  EXPECT_EQ(ok("audio.setSource", {{"sourceId", "t"},
                                   {"followsInputId", "cam1"},
                                   {"sends", {{"b1", {{"level", 0.5}}}}}})["controls"]["sends"],
            (Json{{"b1", {{"on", false}, {"level", 0.5}}}}));
  EXPECT_EQ(ok("audio.setSource", {{"sourceId", "t"}, {"followsInputId", nullptr}})["controls"]
                ["followsInputId"],
            nullptr);
  // A lowDb of 6 alone doesn't switch the equalizer on, so nothing is active.
  EXPECT_EQ(ok("audio.setProcessing", {{"sourceId", "t"}, {"eq", {{"lowDb", 6}}}}),
            (Json{{"sourceId", "t"}, {"active", false}}));
  // The balance of 0.5 is what makes this active; the "eq" beside it adds nothing.
  EXPECT_EQ(ok("audio.setProcessing", {{"sourceId", "t"}, {"eq", true}, {"balance", 0.5}}),
            (Json{{"sourceId", "t"}, {"active", true}}));
}

TEST_F(AudioSources, ShutdownWithLiveSourcesExitsZeroWithinFiveSeconds) {
  for (const char* id : {"a", "b", "c"}) {
    ok("audio.addSource", {{"sourceId", id}, {"testTone", {{"frequency", 440}}}});
  }
  // All three must be live first, so that the shutdown has running sources to stop. The history is
  // searched from its start, so the order in which they went live doesn't matter.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(stateChange(id, "live"));
  const Clock::time_point asked = Clock::now();
  engine->request("engine.shutdown");
  EXPECT_EQ(engine->waitForExit(5s), 0);
  // Measured from before the request was sent, so the time spent sending it counts toward the five
  // seconds too.
  EXPECT_LT(Clock::now() - asked, 5s);
}

}  // namespace
}  // namespace tolvan
