// An audio feed's life through the real engine binary: a feed alone runs
// the program mix, a restart replaces it, a failed start leaves none, an app
// that closes or stops reading ends its feed with one report while the mix
// and other feeds carry on, and shutdown with a stalled feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/FeedEngine.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FeedEngine;
using test::TestListener;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppStopped = "Audio feed f stopped: The app stopped taking sound: ";

using AudioFeedLife = FeedEngine;

bool listed(const Json& feeds, const std::string& id) {
  return std::any_of(feeds.begin(), feeds.end(), [&](const Json& f) { return f["feedId"] == id; });
}

TEST_F(AudioFeedLife, AFeedAloneRunsTheMixUntilItStops) {
  TestListener listener;
  const size_t start = engine->messageCount();
  ASSERT_EQ(feed("f", listener)["success"], true);
  EXPECT_TRUE(engine->waitForEvent(
      "pipeline.stateChanged", test::kWait,
      [](const Json& d) { return d["pipelineId"] == "program-audio" && d["state"] == "playing"; },
      start));
  ASSERT_TRUE(test::eventually([&] { return listener.received(0).size() > 4 + 24000; }));
  const std::vector<int16_t> samples = test::samplesOf(listener.received(0));
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));

  const size_t stop = engine->messageCount();
  EXPECT_EQ(ok("audio.stopFeed", {{"feedId", "f"}}), (Json{{"feedId", "f"}, {"removed", true}}));
  EXPECT_TRUE(test::eventually([&] { return listener.ended(0); }));
  EXPECT_TRUE(mixRetires(stop));
  EXPECT_EQ(feeds(), Json::array());
  EXPECT_EQ(ok("audio.stopFeed", {{"feedId", "f"}}), (Json{{"feedId", "f"}, {"removed", false}}));
}

TEST_F(AudioFeedLife, ARestartReplacesTheFeedAndAFailedOneLeavesNone) {
  TestListener first;
  TestListener second;
  ASSERT_EQ(feed("f", first)["success"], true);
  ASSERT_TRUE(test::eventually([&] { return first.received(0).size() > 4; }));
  ASSERT_EQ(feed("f", second)["success"], true);
  EXPECT_TRUE(test::eventually([&] { return first.ended(0); }));
  ASSERT_TRUE(test::eventually([&] { return second.received(0).size() > 4; }));
  EXPECT_EQ(second.received(0).substr(0, 4), "tok\n");
  EXPECT_EQ(feeds().size(), 1u);

  int freePort = 0;
  {
    TestListener gone;
    freePort = gone.port();
  }
  const size_t mark = engine->messageCount();
  const Clock::time_point asked = Clock::now();
  const Json refused = engine->call(
      "audio.feed", {{"feedId", "f"}, {"port", freePort}, {"token", "tok"}});
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"]["code"], "PIPELINE_START_FAILED");
  EXPECT_EQ(refused["error"]["recoverable"], true);
  const std::string message = refused["error"]["message"];
  EXPECT_EQ(message.rfind("Couldn't send sound to the app: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Couldn't send sound to the app: ").size());
  EXPECT_EQ(feeds(), Json::array());
  EXPECT_TRUE(test::eventually([&] { return second.ended(0); }));
  EXPECT_TRUE(mixRetires(mark));
}

// An app that ends its side, and one that stops reading: each ends its feed
// with one report, never a pipeline error, while the tone and another feed
// carry on.
struct Ending {
  const char* name;
  TestListener::Mode mode;
  int rate;
  int channels;
  std::chrono::milliseconds earliest;  // before this the feed must still run
};

class AudioFeedEnding : public FeedEngine, public ::testing::WithParamInterface<Ending> {};

TEST_P(AudioFeedEnding, EndsTheFeedWithOneReportWhileTheMixCarriesOn) {
  const Ending& ending = GetParam();
  addTone();
  TestListener steady;
  ASSERT_EQ(feed("g", steady)["success"], true);
  ASSERT_TRUE(test::eventually([&] { return steady.received(0).size() > 4 + 24000; }));

  TestListener app({ending.mode});
  const size_t mark = engine->messageCount();
  const size_t steadyBefore = steady.received(0).size();
  const Clock::time_point started = Clock::now();
  ASSERT_EQ(feed("f", app, {{"rate", ending.rate}, {"channels", ending.channels}})["success"],
            true);
  ASSERT_TRUE(test::eventually([&] { return !listed(feeds(), "f"); }, 20s));
  EXPECT_GE(Clock::now() - started, ending.earliest);
  // Its pipeline is gone: nothing it posts is reported any more.
  ASSERT_TRUE(engine->waitForEvent(
      "pipeline.stateChanged", test::kWait,
      [](const Json& d) { return d["pipelineId"] == "audiofeed-f" && d["state"] == "stopped"; },
      mark));
  // At least four seconds of the other feed, across the failure: the
  // listener's own lag in reading stays a small part of it.
  std::this_thread::sleep_until(started + 4s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double steadyRate = (steady.received(0).size() - steadyBefore) / seconds;

  const std::vector<std::string> reports = warnings(kAppStopped);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GT(reports[0].size(), std::string(kAppStopped).size()) << "the socket's reason";
  EXPECT_EQ(warnings("Audio feed ").size(), 1u);
  for (const Json& error : engine->events("pipeline.error")) {
    EXPECT_NE(error["pipelineId"], "audiofeed-f") << error.dump();
  }
  EXPECT_GT(steadyRate, 48000 * 0.95) << "the other feed was never held";
  EXPECT_TRUE(listed(feeds(), "g"));
  EXPECT_TRUE(engine->waitForEvent(
      "audio.levels", test::kWait,
      [](const Json& d) { return d["program"]["peak"] == Json{-6.0, -6.0}; },
      engine->messageCount()));
}

INSTANTIATE_TEST_SUITE_P(
    Apps, AudioFeedEnding,
    ::testing::Values(Ending{"Closes", TestListener::Mode::CLOSE_AFTER_TOKEN, 24000, 1, 0ms},
                      // The fastest feed fills the socket first; the write
                      // gives up after GIO's 5 s.
                      Ending{"StopsReading", TestListener::Mode::NEVER_READ, 48000, 2, 5s}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

TEST_F(AudioFeedLife, ShutdownWithAStalledFeedEndsBothConnections) {
  TestListener app({TestListener::Mode::NEVER_READ});
  ASSERT_EQ(feed("f", app, {{"rate", 48000}, {"channels", 2}})["success"], true);
  // Until the socket is full: no byte written for 300 ms, the feed's write
  // waiting on the app.
  uint64_t last = 0;
  Clock::time_point changed = Clock::now();
  ASSERT_TRUE(test::eventually([&] {
    const Json listedFeeds = feeds();
    const uint64_t bytes = listedFeeds.empty() ? 0 : listedFeeds[0]["bytes"].get<uint64_t>();
    if (bytes != last || bytes == 0) {
      last = bytes;
      changed = Clock::now();
    }
    return Clock::now() - changed > 300ms;
  }, 40s)) << "the socket never filled";

  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(engine->call("engine.shutdown")["success"], true);
  EXPECT_EQ(engine->waitForExit(5s), 0);
  EXPECT_LT(Clock::now() - asked, 5s);
  app.drain();
  EXPECT_TRUE(test::eventually([&] { return app.ended(0); }));
}

}  // namespace
}  // namespace tolvan
