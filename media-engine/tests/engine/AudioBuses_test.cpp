// Aux buses through the real engine binary on the lean registry: the
// refusals of "audio.setBuses", a tone sent to a bus and metered there, a
// bus's gain and mute applied in place, a bus built with the next program
// mix, and buses whose ids once made the same element names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ParamReaders.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineProcess;
using namespace std::chrono_literals;

Json peak(double db) { return Json{db, db}; }

// The value at a JSON pointer, or null when there is none.
Json at(const Json& data, const std::string& pointer) {
  const Json::json_pointer path(pointer);
  return data.contains(path) ? data.at(path) : Json();
}

class AudioBuses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.start());
    ASSERT_EQ(engine.hello()["success"], true);
  }
  Json ok(const std::string& command, const Json& params = Json::object()) {
    return test::okResult(engine, command, params);
  }
  Json busState(const std::string& id) {
    const Json state = ok("audio.getState");
    for (const Json& bus : state["buses"]) {
      if (bus["id"] == id) return bus;
    }
    return nullptr;
  }
  // Levels from message `from` on in which every bus named has that peak.
  bool busLevelsReach(const std::vector<std::pair<std::string, double>>& buses, size_t from) {
    return engine
        .waitForEvent(
            "audio.levels", 15s,
            [&](const Json& d) {
              for (const auto& [id, db] : buses) {
                if (at(d, "/buses/" + id + "/peak") != peak(db)) return false;
              }
              return true;
            },
            from)
        .has_value();
  }
  // The "audio.levels" data from message `from` on.
  std::vector<Json> levelsSince(size_t from) {
    std::vector<Json> found;
    const std::vector<Json> messages = engine.messages();
    for (size_t i = from; i < messages.size(); ++i) {
      if (messages[i].value("event", "") == "audio.levels") found.push_back(messages[i]["data"]);
    }
    return found;
  }

  EngineProcess engine;
};

// What the request reader says about a bus's "id" given as `entry`.
std::string idReaderMessage(const Json& entry) {
  std::string id;
  std::string error;
  EXPECT_FALSE(params::readString(entry, "id", 32, true, id, error));
  return error;
}

TEST_F(AudioBuses, RefusalsChangeNothing) {
  const Json kept = {{{"id", "keep"}, {"name", "Stage"}, {"enabled", false}, {"gain", 1.5},
                      {"muted", true}}};
  EXPECT_EQ(ok("audio.setBuses", {{"buses", kept}}), (Json{{"buses", kept}}));

  auto invalid = [](const std::string& id) {
    return "\"" + id +
           "\" isn't a valid bus id (1-32 letters, digits, - or _; not master or monitor)";
  };
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"id", "b" + std::to_string(i)}});
  const Json empty = {{"id", ""}};
  const Json tooLong = {{"id", std::string(33, 'x')}};
  const Json noId = {{"name", "Stage"}};
  struct Refusal {
    Json buses;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{{{"id", "master"}}}, invalid("master")},
      {{{{"id", "monitor"}}}, invalid("monitor")},
      {{{{"id", "b\xC3\xBChne"}}}, invalid("b\xC3\xBChne")},
      {{empty}, "buses: " + idReaderMessage(empty)},
      {{tooLong}, "buses: " + idReaderMessage(tooLong)},
      {{noId}, "buses: " + idReaderMessage(noId)},
      {{{{"id", "x"}, {"gain", 3}}}, "buses: gain must be a number from 0.000000 to 2.000000"},
      {{"x"}, "each bus must be an object"},
      {nullptr, "buses must be an array of at most 16 buses"},
      {Json::object(), "buses must be an array of at most 16 buses"},
      {seventeen, "buses must be an array of at most 16 buses"},
      {{{{"id", "x"}}, {{"id", "y"}}, {{"id", "x"}, {"enabled", true}}}, "Bus x is listed twice"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.buses.dump());
    const Json params = r.buses.is_null() ? Json::object() : Json{{"buses", r.buses}};
    const Json response = engine.call("audio.setBuses", params);
    ASSERT_EQ(response["success"], false);
    EXPECT_EQ(response["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(response["error"]["recoverable"], false);
    EXPECT_EQ(response["error"]["message"], r.message);
    EXPECT_EQ(ok("audio.getState")["buses"][0]["gain"], 1.5);
    EXPECT_EQ(ok("audio.getState")["buses"].size(), 1u);
  }

  // The longest id, with the defaults filled in and a gain of 0 kept.
  const std::string longest = "A-z_09" + std::string(26, 'q');
  EXPECT_EQ(ok("audio.setBuses", {{"buses", {{{"id", longest}, {"gain", 0}}}}}),
            (Json{{"buses",
                   {{{"id", longest}, {"name", ""}, {"enabled", false}, {"gain", 0.0},
                     {"muted", false}}}}}));
}

TEST_F(AudioBuses, AToneIsMeteredOnTheBusesItSendsToAndGainAndMuteApplyInPlace) {
  // Listed before anything runs: waiting for the program mix.
  ok("audio.setBuses", {{"buses",
                         {{{"id", "aux1"}, {"enabled", true}},
                          {{"id", "aux2"}, {"enabled", true}},
                          {{"id", "off"}}}}});
  EXPECT_EQ(busState("aux1")["built"], false);
  ok("audio.addSource", {{"sourceId", "t"},
                         {"testTone", Json::object()},
                         {"controls", {{"sends", {{"aux1", {{"on", true}, {"level", 1}}}}}}}});
  ASSERT_TRUE(busLevelsReach({{"aux1", -6.0}, {"aux2", -120.0}}, 0));
  EXPECT_EQ(busState("aux1")["built"], true);
  EXPECT_EQ(busState("aux2")["built"], true);
  EXPECT_EQ(busState("off")["built"], false);
  for (const Json& levels : levelsSince(0)) {
    EXPECT_FALSE(levels["buses"].contains("off")) << "a disabled bus is not metered";
  }

  // Gain and mute change the level at once and rebuild nothing: the bus
  // stays in every report and never drops to the -120 of a new graph.
  size_t mark = engine.messageCount();
  ok("audio.setBuses", {{"buses",
                         {{{"id", "aux1"}, {"enabled", true}, {"gain", 0.5}},
                          {{"id", "aux2"}, {"enabled", true}},
                          {{"id", "off"}}}}});
  ASSERT_TRUE(busLevelsReach({{"aux1", -12.0}}, mark));
  for (const Json& levels : levelsSince(mark)) {
    const Json p = at(levels, "/buses/aux1/peak");
    EXPECT_TRUE(p == peak(-6.0) || p == peak(-12.0)) << p.dump();
  }
  mark = engine.messageCount();
  ok("audio.setBuses", {{"buses",
                         {{{"id", "aux1"}, {"enabled", true}, {"gain", 0.5}, {"muted", true}},
                          {{"id", "aux2"}, {"enabled", true}},
                          {{"id", "off"}}}}});
  ASSERT_TRUE(busLevelsReach({{"aux1", -120.0}}, mark));
  EXPECT_TRUE(busLevelsReach({{"aux1", -120.0}}, engine.messageCount()))
      << "still metered while muted";

  // The send turned off: the tone leaves the bus.
  ok("audio.setBuses", {{"buses", {{{"id", "aux1"}, {"enabled", true}}}}});
  ASSERT_TRUE(busLevelsReach({{"aux1", -6.0}}, engine.messageCount()));
  ok("audio.setSource", {{"sourceId", "t"}, {"sends", {{"aux1", {{"on", false}}}}}});
  ASSERT_TRUE(busLevelsReach({{"aux1", -120.0}}, engine.messageCount()));

  // An empty list takes every bus away.
  EXPECT_EQ(ok("audio.setBuses", {{"buses", Json::array()}}), (Json{{"buses", Json::array()}}));
  EXPECT_EQ(ok("audio.getState")["buses"], Json::array());
  mark = engine.messageCount();
  ASSERT_TRUE(engine.waitForEventCount("audio.levels", engine.events("audio.levels").size() + 2));
  for (const Json& levels : levelsSince(mark)) EXPECT_EQ(levels["buses"], Json::object());
}

TEST_F(AudioBuses, BusesWhoseIdsShareAPrefixAllBuildAndAreMetered) {
  // With "-" between id and element, "a" and "a-tap" both made
  // "bus-a-tap-queue", and "a" and "a-silence" "bus-a-silence-queue".
  const Json send = {{"on", true}, {"level", 1}};
  ok("audio.setBuses", {{"buses",
                         {{{"id", "a"}, {"enabled", true}},
                          {{"id", "a-tap"}, {"enabled", true}},
                          {{"id", "a-silence"}, {"enabled", true}}}}});
  ok("audio.addSource", {{"sourceId", "t"},
                         {"testTone", Json::object()},
                         {"controls", {{"sends", {{"a", send}, {"a-tap", send}}}}}});
  ASSERT_TRUE(busLevelsReach({{"a", -6.0}, {"a-tap", -6.0}, {"a-silence", -120.0}}, 0));
  const Json state = ok("audio.getState");
  EXPECT_EQ(state["pipeline"]["state"], "playing");
  EXPECT_EQ(state["sources"][0]["state"], "live");
  for (const Json& bus : state["buses"]) EXPECT_EQ(bus["built"], true) << bus.dump();
  EXPECT_FALSE(engine.waitForLog("Program audio could not start", 0ms));
}

}  // namespace
}  // namespace tolvan
