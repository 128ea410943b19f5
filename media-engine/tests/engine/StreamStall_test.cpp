// A stream whose app stops reading, through the real engine binary: a pause
// of 10 s or more, until what finds no room is counted as dropped, is ridden
// out and the stream goes on; an app that stops for 40 s has the stream end
// once, 30 s after its writes stopped getting through.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/TestListener.h"

namespace tolvan {
namespace {

using test::eventually;
using test::RecordingEngine;
using test::TestListener;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

struct Stall {
  const char* name;
  std::chrono::seconds length;
  bool ends;
};

class StreamStalls : public ::testing::TestWithParam<Stall> {};

uint64_t dropped(const Json& stats) {
  return stats["droppedFrames"].get<uint64_t>() + stats["droppedAudioBuffers"].get<uint64_t>();
}

TEST_P(StreamStalls, AnAppThatStopsReading) {
  const Stall& c = GetParam();
  RecordingEngine engine;
  TestListener app({TestListener::Mode::PAUSABLE});
  ASSERT_TRUE(engine.ready());
  // Pictures that take the whole bitrate, as a live show's do.
  ASSERT_EQ(engine.engine
                ->call("input.addTestSignal",
                       {{"inputId", "snow"}, {"width", 320}, {"height", 180}, {"pattern", "snow"}})
                .value("success", false),
            true);
  ASSERT_EQ(engine.engine->call("production.setProgram", {{"inputId", "snow"}}).value("success", false),
            true);
  const Json answer = engine.startStream(
      "s1", {{"port", app.port()}, {"token", kToken}, {"videoBitrateKbps", 1000}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  ASSERT_TRUE(engine.waitForState("s1", "recording"));
  ASSERT_TRUE(eventually([&] { return app.received(0).size() > 20000; }, 30s));

  app.pauseReading();
  const auto pausedAt = Clock::now();
  const auto resumeAt = pausedAt + c.length;
  if (!c.ends) {
    // The whole pause passes without an end. The stream holds about 10 s
    // behind a stopped app (the socket, the muxer's queues), so the pause
    // goes on until a figure shows a drop: well short of the 30 s time-out.
    std::this_thread::sleep_until(resumeAt);
    EXPECT_TRUE(eventually(
        [&] {
          const std::vector<Json> ticks = engine.stats("s1");
          return !ticks.empty() && dropped(ticks.back()) > 0;
        },
        12s))
        << "nothing dropped after "
        << std::chrono::duration<double>(Clock::now() - pausedAt).count() << " s";
    EXPECT_EQ(engine.states("s1"), std::vector<std::string>{"recording"});
    app.resumeReading();
    const size_t resumedWith = app.received(0).size();
    ASSERT_TRUE(eventually([&] { return app.received(0).size() > resumedWith + 100000; }, 30s));
    const std::vector<Json> ticks = engine.stats("s1");
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back()["state"], "recording");
    EXPECT_GT(dropped(ticks.back()), 0u) << ticks.back().dump();
    engine.control("stream.stop", "s1");
    ASSERT_TRUE(engine.waitForState("s1", "stopped"));
    EXPECT_EQ(engine.states("s1"),
              (std::vector<std::string>{"recording", "stopping", "stopped"}));
  } else {
    const auto ended = engine.waitForState(
        "s1", "error",
        std::chrono::duration_cast<std::chrono::milliseconds>(resumeAt - Clock::now()));
    ASSERT_TRUE(ended) << "still " << engine.states("s1").back() << " after "
                       << std::chrono::duration<double>(Clock::now() - pausedAt).count() << " s";
    EXPECT_GE(Clock::now() - pausedAt, 30s);
    const std::string message = (*ended)["error"];
    EXPECT_EQ(message.rfind("The app stopped taking the stream: ", 0), 0u) << message;
    std::this_thread::sleep_until(resumeAt);
    app.resumeReading();
    ASSERT_TRUE(eventually([&] { return app.ended(0); }));
    std::optional<Json> last;
    ASSERT_TRUE(eventually([&] {
      const auto alone = engine.stats("s1", true);
      if (!alone.empty()) last = alone.back();
      return last.has_value();
    }));
    EXPECT_EQ((*last)["state"], "error");
    EXPECT_GT(dropped(*last), 0u) << last->dump();
    // Once: no other event followed.
    EXPECT_EQ(engine.states("s1"), (std::vector<std::string>{"recording", "error"}));
    EXPECT_EQ(app.connections(), 1u);
  }
  EXPECT_EQ(engine.shutdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pauses, StreamStalls,
                         ::testing::Values(Stall{"TenSeconds", 10s, false},
                                           Stall{"FortySeconds", 40s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan
