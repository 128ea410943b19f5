// Preview's rate changed over and over on a running production pipeline in
// this process, on each composition backend, while every composed frame
// holds one lock for 20 ms: a change often meets a picture already on its
// way at the old rate. Production must never fail over it: the same pipeline
// runs on, Program keeps delivering and Preview ends at the rate last set.
// Its own process: the compose cost is fixed at its first use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "production/ProductionHarness.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

class SlowComposition : public test::StartGStreamer {
 public:
  void SetUp() override {
    setenv("TOLVAN_ENGINE_TEST_HARDWARE", "gpu-ms=20", 1);
    test::StartGStreamer::SetUp();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SlowComposition);

class PreviewRateChanges : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { setenv("TOLVAN_ENGINE_COMPOSITION", GetParam(), 1); }
  void TearDown() override { unsetenv("TOLVAN_ENGINE_COMPOSITION"); }
};

TEST_P(PreviewRateChanges, NeverFailProduction) {
  test::LogCapture logs;
  test::Harness h;
  ProductionEngine& engine = *h.engine;
  // A picture big enough that composing it takes a while.
  engine.configure(ProgramFormat{1280, 720, 30});
  test::TapWatch program(engine.programTap());
  test::TapWatch preview(engine.previewTap());
  engine.setKeepAlive("test", true);
  ManagedPipeline* const production = engine.productionPipeline();
  ASSERT_NE(production, nullptr);
  ASSERT_EQ(engine.compositionBackend()->id, GetParam());
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 5 && preview.buffers() >= 5; }, 20s));

  // Eased and restored forty times, a change every 100 ms.
  for (int change = 0; change < 40; ++change) {
    engine.setPreviewDivisor(change % 2 == 0 ? 2 : 1, "a test");
    const auto next = std::chrono::steady_clock::now() + 100ms;
    pumpUntil([&] { return std::chrono::steady_clock::now() >= next; }, 1s);
  }
  engine.setPreviewDivisor(2, "a test");
  const int delivered = program.buffers();
  preview.reset();
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= delivered + 10 && preview.buffers() >= 3; },
                        20s))
      << "Program and Preview deliver on";
  EXPECT_EQ(preview.framerate(), (std::pair<int, int>{15, 1}));
  EXPECT_EQ(engine.productionPipeline(), production) << "never rebuilt";
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("Production failed"), std::string::npos) << line.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PreviewRateChanges, ::testing::Values("gl", "cpu"));

}  // namespace
}  // namespace tolvan
