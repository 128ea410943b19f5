// Inputs whose pipelines take their time to stop: each frame of an input
// named slow* waits 1.5 s at its hand-off, and a stop waits for the frame in
// hand. An input record never opens a pipeline while one it retired still
// stops. Its own process: the slow cost is fixed at its first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

class SlowInputs : public test::StartGStreamer {
 public:
  void SetUp() override {
    setenv("TOLVAN_ENGINE_TEST_HARDWARE", "slow-input=1500", 1);
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    test::StartGStreamer::SetUp();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SlowInputs);

// Records whether any input record ever held a running pipeline while one
// it retired was still stopping.
struct OverlapWatch {
  explicit OverlapWatch(const ProductionEngine& engine) : engine(engine) {}
  void check() {
    for (const auto& input : engine.inputs()) {
      if (!input->pipeline) continue;
      for (const auto& record : engine.retiringInputs()) {
        if (record->inputNumber == input->number) overlapped = true;
      }
    }
  }
  const ProductionEngine& engine;
  bool overlapped = false;
};

std::vector<std::string> stateNames(const test::Harness& h, const std::string& id) {
  std::vector<std::string> names;
  for (const auto& [event, data] : h.events) {
    if (event == "input.stateChanged" && data["inputId"] == id) names.push_back(data["state"]);
  }
  return names;
}

bool addSlowInput(ProductionEngine& engine, const std::string& id) {
  std::string error;
  return engine.addTestSignal(id, TestSignalConfig{}, std::nullopt, error);
}

TEST(ProductionSlowInputs, ARefreshOpensTheNewPipelineOnlyOnceTheOldOneStopped) {
  test::Harness h;
  ProductionEngine& engine = *h.engine;
  ASSERT_TRUE(addSlowInput(engine, "slow-a"));
  ASSERT_TRUE(pumpUntil([&] { return engine.find("slow-a")->state == "live"; }));

  ASSERT_TRUE(engine.refreshInput("slow-a"));
  const ProductionEngine::Input& input = *engine.find("slow-a");
  EXPECT_EQ(input.pipeline, nullptr);
  EXPECT_TRUE(input.retiring);
  EXPECT_EQ(input.restarts, 1);
  ASSERT_EQ(engine.retiringInputs().size(), 1u);

  OverlapWatch watch(engine);
  ASSERT_TRUE(pumpUntil([&] {
    watch.check();
    return input.state == "live";
  }));
  EXPECT_FALSE(watch.overlapped);
  EXPECT_TRUE(engine.retiringInputs().empty());
  EXPECT_EQ(stateNames(h, "slow-a"), (std::vector<std::string>{"live", "starting", "live"}));
}

TEST(ProductionSlowInputs, AnInputAddedAgainIsNotStartedByItsPredecessorsStop) {
  test::Harness h;
  ProductionEngine& engine = *h.engine;
  OverlapWatch watch(engine);
  engine.setKeepAlive("scenes", true);  // production stays up without inputs
  ASSERT_TRUE(addSlowInput(engine, "slow-a"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Live: its streaming thread now always holds a frame, so its stop
    // takes a while.
    ASSERT_TRUE(pumpUntil([&] {
      watch.check();
      const auto* input = engine.find("slow-a");
      return input && input->pipeline && input->state == "live";
    }));
    const int32_t oldNumber = engine.find("slow-a")->number;
    ASSERT_TRUE(engine.removeInput("slow-a"));
    ASSERT_TRUE(addSlowInput(engine, "slow-a"));
    ASSERT_NE(engine.find("slow-a")->number, oldNumber);
    ASSERT_NE(engine.find("slow-a")->pipeline, nullptr) << "a new record starts at once";

    // Once the new pipeline's hand-off holds a frame, its stop outlasts the
    // old record's.
    test::TapWatch frames(engine.inputSourceTap("slow-a"));
    ASSERT_TRUE(pumpUntil([&] {
      watch.check();
      return frames.buffers() >= 3;
    }));
    ASSERT_TRUE(engine.refreshInput("slow-a"));
    ASSERT_TRUE(pumpUntil([&] {
      watch.check();
      return engine.retiringInputs().empty();
    }));
    EXPECT_NE(engine.find("slow-a")->pipeline, nullptr) << "started once its own stop completed";
  }
  EXPECT_FALSE(watch.overlapped);
}

}  // namespace
}  // namespace tolvan
