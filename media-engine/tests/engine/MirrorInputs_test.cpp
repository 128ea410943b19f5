// Mirror ("virtual") inputs through the real engine binary ("cpu"
// composition): a mirror of a test signal runs on frames of its own, follows
// the simulated card's format change, refuses what it can't mirror, and says
// so when the input it repeats goes (InputReferences_test follows it through
// that input's return). One engine run for all.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/SourceEngine.h"
#include "support/LeanRegistry.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::eventually;
using namespace std::chrono_literals;

class MirrorInputs : public test::SourceEngine {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.env = test::captureRegistryEnv();
    options.leanRegistry = false;
    options.env["TOLVAN_ENGINE_TEST_CAPTURE"] = "1";
    start(std::move(options));
  }
};

TEST_F(MirrorInputs, AMirrorRepeatsItsInputFollowsItsFormatAndSaysWhenItGoes) {
  ok("input.addTestSignal", {{"inputId", "a"}, {"width", 320}, {"height", 180}});
  ASSERT_TRUE(reaches("a", "live"));
  EXPECT_EQ(ok("input.addMirror", {{"inputId", "m"}, {"sourceInputId", "a"}})["inputId"], "m");
  ASSERT_TRUE(reaches("m", "live"));
  const Json m = entry("m");
  EXPECT_EQ(m["kind"], "virtual");
  EXPECT_EQ(m["decoder"], "virtual");
  EXPECT_EQ(m["size"], (Json{{"width", 320}, {"height", 180}}));
  const uint64_t frames = m["frames"].get<uint64_t>();
  EXPECT_TRUE(eventually([&] { return entry("m")["frames"].get<uint64_t>() > frames + 10; }));

  struct Refusal {
    Json params;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {{{"inputId", "y"}, {"sourceInputId", "x"}}, "No input x to make a virtual input of"},
      {{{"inputId", "m"}, {"sourceInputId", "a"}}, "Input m already exists"},
      {{{"inputId", "a"}, {"sourceInputId", "x"}}, "Input a already exists"},
      {{{"inputId", "y"}}, "sourceInputId is required"},
  };
  for (const Refusal& refusal : refusals) {
    const Json response = engine->call("input.addMirror", refusal.params);
    EXPECT_EQ(response["error"]["code"], "BAD_REQUEST") << response.dump();
    EXPECT_EQ(response["error"]["message"], refusal.message) << response.dump();
  }
  EXPECT_TRUE(entry("y").is_null());

  // The simulated card changes its format; its mirror follows.
  ok("input.addCapture", {{"inputId", "c"}, {"deviceId", "test:card-1"}});
  ASSERT_TRUE(reaches("c", "live"));
  ok("input.addMirror", {{"inputId", "mc"}, {"sourceInputId", "c"}});
  ASSERT_TRUE(reaches("mc", "live"));
  ok("capture.testControl",
     {{"deviceId", "test:card-1"}, {"format", {{"width", 1280}, {"height", 720}}}});
  EXPECT_TRUE(eventually(
      [&] { return entry("mc")["size"] == Json{{"width", 1280}, {"height", 720}}; }, 30s))
      << entry("mc").dump();

  // Its input gone, the mirror is no longer live, and says why.
  const size_t mark = engine->messageCount();
  ok("input.remove", {{"inputId", "a"}});
  const std::optional<Json> lost = reaches("m", "error", 12s, mark);
  ASSERT_TRUE(lost);
  const Json why =
      "Input a was removed — the virtual input shows nothing until an input a is added";
  EXPECT_EQ((*lost)["error"], why);
  EXPECT_FALSE(lost->contains("retryInMs")) << "the input's return starts it, not a retry";
  const Json m2 = entry("m");
  EXPECT_EQ(m2["state"], "error");
  EXPECT_EQ(m2["error"], why);
  EXPECT_EQ(m2["inProduction"], false);
}

}  // namespace
}  // namespace tolvan
