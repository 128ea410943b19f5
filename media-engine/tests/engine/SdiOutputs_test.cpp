// SDI outputs through the real engine binary: the test card in each kind of
// mode, what the card gets (held to the DeckLink plug-in's template), one
// output per card, and the refusals of cards that aren't there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/OutputEngine.h"

namespace tolvan {
namespace {

using test::eventually;
using test::leanPlus;
using test::OutputEngine;
using test::refusal;
using namespace std::chrono_literals;

// One field of a caps text ("width=(int)1920, ..."), without its type:
// "1920"; empty when absent.
std::string field(const Json& caps, const std::string& name) {
  if (!caps.is_string()) return {};
  const std::string text = caps.get<std::string>();
  const size_t at = text.find(", " + name + "=");
  if (at == std::string::npos) return {};
  size_t value = at + name.size() + 3;
  if (text[value] == '(') value = text.find(')', value) + 1;
  return text.substr(value, text.find(',', value) - value);
}

Json sdi(const std::string& id, const char* mode = nullptr, bool withAudio = true) {
  Json params = {{"outputId", id},
                 {"kind", "sdi"},
                 {"deviceId", "fake:0"},
                 {"deviceName", "Test card"},
                 {"withAudio", withAudio}};
  if (mode) params["sdiMode"] = mode;
  return params;
}

struct ModeRow {
  const char* requested;  // null: chosen from Program's rate (30 fps)
  const char* mode;
  int width;
  int height;
  const char* framerate;
  const char* interlace;
};

TEST(SdiOutputs, TheTestCardRunsEachKindOfModeAndOneOutputPerCard) {
  OutputEngine engine("lean-sdi", leanPlus({"interlace", "decklink"}), true);
  const std::vector<ModeRow> rows = {
      {nullptr, "1080p30", 1920, 1080, "30/1", "progressive"},
      {"1080i50", "1080i50", 1920, 1080, "25/1", "interleaved"},
      {"1080i5994", "1080i5994", 1920, 1080, "30000/1001", "interleaved"},
      {"1080p2997", "1080p2997", 1920, 1080, "30000/1001", "progressive"},
      {"720p50", "720p50", 1280, 720, "50/1", "progressive"},
  };
  for (const ModeRow& row : rows) {
    SCOPED_TRACE(row.mode);
    // Each row restarts the one output id on the card.
    const Json answer = engine.start(sdi("card", row.requested));
    ASSERT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["sink"], "fakesink");
    EXPECT_EQ(answer["result"]["sdi"]["mode"], row.mode);
    ASSERT_TRUE(engine.waitFor("card", [](const Json& entry) {
      return entry["sdi"]["videoCaps"].is_string() && entry["sdi"]["audioCaps"].is_string() &&
             entry["frames"] > 3 && entry["audioBuffers"] > 3;
    })) << engine.output("card").dump();
    const Json entry = engine.output("card");
    EXPECT_EQ(entry["state"], "running");
    const Json& video = entry["sdi"]["videoCaps"];
    EXPECT_EQ(field(video, "format"), "UYVY");
    EXPECT_EQ(field(video, "width"), std::to_string(row.width));
    EXPECT_EQ(field(video, "height"), std::to_string(row.height));
    EXPECT_EQ(field(video, "framerate"), row.framerate);
    EXPECT_EQ(field(video, "interlace-mode"), row.interlace);
    const Json& audio = entry["sdi"]["audioCaps"];
    EXPECT_EQ(field(audio, "rate"), "48000");
    EXPECT_EQ(field(audio, "channels"), "2");
    // What the plug-in's sound sink takes.
    EXPECT_TRUE(field(audio, "format") == "S16LE" || field(audio, "format") == "S32LE") << audio;
  }

  // Without sound: nothing of the mix is asked for or sent.
  ASSERT_EQ(engine.start(sdi("card", "1080p25", false))["success"], true);
  ASSERT_TRUE(engine.waitFor("card", [](const Json& entry) {
    return entry["sdi"]["videoCaps"].is_string() && entry["frames"] > 10;
  }));
  EXPECT_EQ(engine.output("card")["sdi"]["audioCaps"], nullptr);
  EXPECT_EQ(engine.output("card")["audioBuffers"], 0);

  // A second id on the card is refused; the first runs on.
  EXPECT_EQ(refusal(engine.start(sdi("other", "1080p25"))),
            (Json{{"code", "BAD_REQUEST"},
                  {"message", "Another output is already sending to \"Test card\""}}));
  const Json card = engine.output("card");
  EXPECT_EQ(card["state"], "running");
  ASSERT_TRUE(engine.waitFor(
      "card", [&card](const Json& entry) { return entry["frames"] > card["frames"]; }));
  EXPECT_EQ(engine.output("other"), nullptr);

  // The same id restarted: the old output says "stopped" before the new one
  // runs.
  const size_t before = engine.states("card").size();
  ASSERT_EQ(engine.start(sdi("card", "1080p30"))["success"], true);
  const std::vector<std::string> states = engine.states("card");
  ASSERT_EQ(states.size(), before + 2);
  EXPECT_EQ(states[before], "stopped");
  EXPECT_EQ(states[before + 1], "running");

  // An audio output beside it; shutting down with both running is clean.
  ASSERT_EQ(engine.start({{"outputId", "speakers"}, {"kind", "audio"}})["success"], true);
  EXPECT_EQ(engine.shutdown(), 0);
}

// Cards that aren't there: a listed card's id that isn't, and no card at
// all with the plug-in installed.
TEST(SdiOutputs, CardsThatArentThereAreRefusedAndLeaveNothing) {
  {
    OutputEngine engine("lean-sdi", leanPlus({"interlace", "decklink"}), true);
    EXPECT_EQ(
        refusal(engine.start({{"outputId", "card"}, {"kind", "sdi"}, {"deviceId", "decklink:3"}})),
        (Json{{"code", "PIPELINE_START_FAILED"},
              {"message", "Couldn't start the output: \"decklink:3\" isn't connected"}}));
    EXPECT_EQ(engine.outputs(), Json::array());
  }
  {
    OutputEngine engine("lean-sdi", leanPlus({"interlace", "decklink"}), false);
    EXPECT_EQ(refusal(engine.start({{"outputId", "card"},
                                    {"kind", "sdi"},
                                    {"deviceId", "decklink:3"},
                                    {"sdiMode", "1080i50"}})),
              (Json{{"code", "PIPELINE_START_FAILED"},
                    {"message",
                     "Couldn't start the output: No DeckLink card was found — check the card is "
                     "installed and Blackmagic Desktop Video is set up"}}));
    EXPECT_EQ(engine.outputs(), Json::array());
  }
}

}  // namespace
}  // namespace tolvan
