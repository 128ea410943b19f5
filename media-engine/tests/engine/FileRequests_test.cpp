// "input.addFile" and "input.setPlayback" through the real engine binary
// (lean registry with the file plugins, "cpu" composition): a clip that
// plays to its end and again, what the two requests refuse, a still image, a
// file that is no film, and a sound-only file that feeds an audio source.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "engine/FileEngine.h"
#include "support/BuildPaths.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileEngine;

// Each test sends requests to a running engine, waits for what the engine reports in its own time,
// and then compares that with the entry the engine keeps for the input. Answers are checked at
// once, while states and playback reports are waited for with a time limit. Where an earlier
// message could satisfy a wait, the test takes the message count first and passes it along, so
// that only later messages count.
class FileRequests : public FileEngine {};

TEST_F(FileRequests, AClipPlaysToItsEndAndAgainFromItsStart) {
  const std::string path = test::clipMp4();
  EXPECT_EQ(addFile("f", path, {{"paused", false}}),
            (Json{{"inputId", "f"}, {"device", {{"api", "file"}, {"id", path}, {"name", "a.mp4"}}}}));
  EXPECT_TRUE(engine->waitForLog("File f: " + path));
  ASSERT_TRUE(reaches("f", "live"));
  const auto opened = report("f", [](const Json& data) {
    return data["durationMs"].is_number() && data["hasVideo"] == true && data["hasAudio"] == true;
  });
  ASSERT_TRUE(opened);
  EXPECT_NEAR((*opened)["durationMs"].get<double>(), 3000, 100);

  ASSERT_TRUE(report("f", [](const Json& data) { return data["ended"] == true; }, 10s));
  // The watchdog asks for reports twice a second; the end is told once.
  ASSERT_TRUE(engine->waitForEventCount("engine.heartbeat",
                                        engine->events("engine.heartbeat").size() + 2, 5s));
  // Each comparison adds 0 or 1, so a repeated end report within the two heartbeats waited for
  // above would make the sum 2.
  int endReports = 0;
  for (const Json& data : reports("f")) endReports += data["ended"] == true;
  EXPECT_EQ(endReports, 1);
  // Reaching the end must not show as a change of state: an ended clip stays live and carries no
  // error.
  for (const Json& state : states("f")) {
    EXPECT_EQ(state["state"], "live") << state.dump();
    EXPECT_EQ(state["error"], nullptr);
  }
  // The event names its input and the entry's playback object doesn't. With that key removed the
  // two must match field for field.
  Json last = reports("f").back();
  last.erase("inputId");
  EXPECT_EQ(entry("f")["playback"], last);

  // Taken before the request, so a report that overtakes the answer still counts. Without the
  // mark, the end report of the first run would satisfy the last wait at once.
  const size_t mark = engine->messageCount();
  EXPECT_EQ(ok("input.setPlayback", {{"inputId", "f"}, {"paused", false}}),
            (Json{{"applied", true}, {"inputId", "f"}}));
  EXPECT_TRUE(report(
      "f",
      [](const Json& data) {
        // The limit is half the clip's roughly 3000 ms, so a position still near the old end
        // doesn't pass as a restart. The number check comes first because get would throw on a
        // null position.
        return data["ended"] == false && data["positionMs"].is_number() &&
               data["positionMs"].get<int64_t>() < 1500;
      },
      5s, mark))
      << "from the start again";
  EXPECT_TRUE(report("f", [](const Json& data) { return data["ended"] == true; }, 10s, mark));
}

TEST_F(FileRequests, RefusalsTellTheirCodeAndWhy) {
  const std::string clip = test::clipMp4();
  // Must come before the cases: one adds the same id again, and another needs an existing input
  // for its position to be what is refused.
  addFile("f", clip);
  struct Case {
    const char* command;
    Json params;
    const char* code;
    std::string message;
  };
  // The range must not be empty: 1000 to 1000 is refused, and so is an outMs of 0 without any
  // inMs. A directory counts as no file.
  const Case cases[] = {
      {"input.addFile", {{"inputId", "g"}, {"path", clip}, {"inMs", 1000}, {"outMs", 1000}},
       "BAD_REQUEST", "outMs must be after inMs"},
      {"input.addFile", {{"inputId", "g"}, {"path", clip}, {"outMs", 0}}, "BAD_REQUEST",
       "outMs must be after inMs"},
      {"input.addFile", {{"inputId", "g"}, {"path", test::testBinaryDir()}}, "NOT_FOUND",
       std::string("There's no file at ") + test::testBinaryDir()},
      {"input.addFile", {{"inputId", "f"}, {"path", clip}}, "BAD_REQUEST",
       "Input f already exists"},
      {"input.setPlayback", {{"inputId", "f"}, {"positionMs", -1}}, "BAD_REQUEST",
       "positionMs must be a number from 0.000000 to 604800000.000000"},
      {"input.setPlayback", {{"inputId", "x"}}, "NOT_FOUND", "No playable file input x"},
  };
  for (const Case& c : cases) {
    const Json response = engine->call(c.command, c.params);
    EXPECT_EQ(response["success"], false) << c.params.dump();
    EXPECT_EQ(response["error"]["code"], c.code) << c.params.dump();
    EXPECT_EQ(response["error"]["message"], c.message) << c.params.dump();
  }
  EXPECT_TRUE(entry("g").is_null()) << "nothing added";

  // A fraction of a millisecond is cut off: the paused file's trim seek
  // lands on 1500.
  addFile("t", clip, {{"inMs", 1500.9}});
  // Rounding 1500.9 would give 1501, and this wait would then run out.
  EXPECT_TRUE(report("t", [](const Json& data) { return data["positionMs"] == 1500; }));
}

TEST_F(FileRequests, AStillIsShownWithoutPlayback) {
  const std::string path = test::stillPng();
  const Json added = addFile("p", path, {{"image", true}});
  EXPECT_EQ(added["device"]["api"], "image");
  EXPECT_EQ(added["device"]["name"], "still.png");
  EXPECT_TRUE(engine->waitForLog("Image p: " + path));
  ASSERT_TRUE(reaches("p", "live"));
  EXPECT_EQ(entry("p")["playback"], nullptr);
  const Json refused = engine->call("input.setPlayback", {{"inputId", "p"}, {"paused", false}});
  EXPECT_EQ(refused["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(refused["error"]["message"], "No playable file input p");
  // Checked last, after the still went live and refused a playback request, so neither step may
  // have caused a report.
  EXPECT_TRUE(reports("p").empty());
}

TEST_F(FileRequests, AFileThatIsNoFilmFailsAndIsRetriedBesideALiveSignal) {
  // The signal is live before the bad file is added, so its single state is already recorded and
  // any disturbance would add a second one.
  ok("input.addTestSignal", {{"inputId", "s"}, {"width", 320}, {"height", 180}});
  ASSERT_TRUE(reaches("s", "live"));
  addFile("x", test::textNamedMp4(), {{"paused", false}});
  const auto failed = reaches("x", "error");
  ASSERT_TRUE(failed);
  const std::string error = (*failed)["error"];
  const std::string retry = " — trying again in 1 s";
  // Guards the subtraction below, which would wrap around for a shorter text and make substr
  // throw. Being strict, it also demands a cause in front of the retry suffix.
  ASSERT_GT(error.size(), retry.size()) << error;
  EXPECT_EQ(error.substr(error.size() - retry.size()), retry) << error;
  EXPECT_EQ((*failed)["retryInMs"], 1000);
  // The count is taken here, after the first failure, so only a further error passes.
  EXPECT_TRUE(reaches("x", "error", 15s, engine->messageCount())) << "tried again";
  EXPECT_EQ(states("s").size(), 1u) << "the signal stays live";
  EXPECT_EQ(entry("s")["state"], "live");
}

TEST_F(FileRequests, ASoundOnlyFileGoesLiveAndFeedsAnAudioSource) {
  // Taken before the request, so the measured time also includes adding the file.
  const auto asked = std::chrono::steady_clock::now();
  addFile("tone", test::toneMka());
  ASSERT_TRUE(reaches("tone", "live"));
  const auto live = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(live, 1s) << "a second after opening";
  EXPECT_LE(live, 5s);
  EXPECT_EQ(entry("tone")["playback"]["hasVideo"], false);

  // Looping keeps the tone sounding however long the levels take to arrive.
  ok("input.setPlayback", {{"inputId", "tone"}, {"paused", false}, {"loop", true}});
  ok("audio.addSource", {{"sourceId", "s"}, {"input", "tone"}});
  EXPECT_TRUE(engine->waitForEvent("audio.levels", 15s, [](const Json& data) {
    const Json& peak = data["sources"]["s"]["peak"];
    // The checks run from the outside in, since a levels event may come without a peak for this
    // source. Such an event is passed over and the wait goes on.
    return peak.is_array() && !peak.empty() && peak[0].is_number() &&
           peak[0].get<double>() > -20.0;
  })) << "the tone reaches the mixer";
}

}  // namespace
}  // namespace tolvan
