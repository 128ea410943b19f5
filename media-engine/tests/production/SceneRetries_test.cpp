// A scene that can't start, in a process of its own (it takes appsrc out of
// the registry): failures are reported with growing delays, 1, 2, 5, then
// every 10 s, a repeated failure is not reported again, a new "set" starts
// over at 1 s, and the scene keeps one tap throughout. Slow: about 30 s.
#include "production/Scenes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr const char* kFailure = "Couldn't start the scene: GStreamer element 'appsrc' is not available";

TEST(SceneRetries, AFailingStartIsRetriedAfter1And2And5ThenEvery10Seconds) {
  setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  test::Harness h;
  std::vector<std::pair<Clock::time_point, Json>> events;
  Scenes scenes(
      *h.engine, [&](const char*, Json data) { events.emplace_back(Clock::now(), data); },
      [&](const std::string& id) { return h.recorders[id].callbacks(); });
  // Production is up before appsrc goes, so only the scene misses it.
  h.engine->setKeepAlive("test", true);
  ASSERT_TRUE(h.engine->compositionBackend());
  test::WithoutElements without({"appsrc"});
  ASSERT_EQ(without.count(), 1u);

  SceneSpec spec;
  SceneLayerSpec program;
  program.source = "program";
  spec.layers.push_back(program);
  scenes.set("s", spec);
  const std::shared_ptr<MediaTap> tap = scenes.tap("s");

  const std::vector<int> delays = {1, 2, 5, 10};
  for (size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(test::pumpUntil([&] { return events.size() > i; }, 15s)) << "failure " << i + 1;
    EXPECT_EQ(events[i].second,
              (Json{{"sceneId", "s"},
                    {"state", "error"},
                    {"error", std::string(kFailure) + " — trying again in " +
                                  std::to_string(delays[i]) + " s"}}));
    if (i > 0) {
      const auto waited = events[i].first - events[i - 1].first;
      EXPECT_GE(waited, std::chrono::seconds(delays[i - 1]) - 100ms) << "before failure " << i + 1;
      EXPECT_LT(waited, std::chrono::seconds(delays[i - 1]) + 3s);
    }
  }
  ASSERT_TRUE(test::pumpUntil([&] { return scenes.find("s")->retries == 5; }, 15s));
  EXPECT_EQ(events.size(), 4u) << "the fifth failure says what the fourth said";
  const Json waiting = scenes.describe()["scenes"][0];
  EXPECT_EQ(waiting["state"], "error");
  EXPECT_FALSE(waiting.contains("layers"));

  scenes.set("s", spec);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back().second["error"], std::string(kFailure) + " — trying again in 1 s");
  EXPECT_EQ(scenes.tap("s"), tap);
  unsetenv("TOLVAN_ENGINE_COMPOSITION");
}

}  // namespace
}  // namespace tolvan
