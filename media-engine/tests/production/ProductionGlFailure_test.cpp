// A "gl" backend that accepts PLAYING and fails moments later, as GL does
// without a usable context: production counts it as a failed attempt, moves
// on to "cpu" and stays there. Its own process: GStreamer's GL platform is
// chosen once per process, here one that cannot reach a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "production/ProductionHarness.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::pumpUntil;

class GlWithoutDisplay : public test::StartGStreamer {
 public:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    setenv("GST_GL_PLATFORM", "glx", 1);
    setenv("GST_GL_WINDOW", "gbm", 1);
    test::StartGStreamer::SetUp();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlWithoutDisplay);

int countPrefix(const test::LogCapture& logs, LogLevel level, const std::string& prefix) {
  int n = 0;
  for (const auto& line : logs.lines()) {
    if (line.level == level && line.message.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(ProductionGlFailure, AnErrorBeforeTheFirstFrameMovesOnToTheNextBackend) {
  test::LogCapture logs;
  test::Harness h;
  ProductionEngine& engine = *h.engine;
  test::TapWatch program(engine.programTap());

  engine.setKeepAlive("recordings", true);
  ASSERT_NE(engine.productionPipeline(), nullptr);
  ASSERT_EQ(engine.compositionBackend()->id, "gl") << "GL accepted PLAYING";

  ASSERT_TRUE(pumpUntil([&] {
    return engine.compositionBackend() && engine.compositionBackend()->id == "cpu" &&
           program.buffers() >= 1;
  }));
  ASSERT_TRUE(pumpUntil([&] { return engine.productionAttempts() == 0; }))
      << "the count returns to 0 once Program delivers";
  EXPECT_EQ(countPrefix(logs, LogLevel::WARNING, "Production could not start on gl: "), 1);
  ASSERT_EQ(engine.failedBackends().size(), 1u);
  EXPECT_EQ(engine.failedBackends()[0].backend, "gl");
  EXPECT_FALSE(engine.failedBackends()[0].error.empty());

  // A rebuild does not go back to the backend that never worked.
  engine.configure(ProgramFormat{640, 360, 30});
  ASSERT_TRUE(pumpUntil([&] { return engine.productionPipeline() != nullptr; }));
  EXPECT_EQ(engine.compositionBackend()->id, "cpu");
  ASSERT_EQ(engine.failedBackends().size(), 1u);
  EXPECT_EQ(engine.failedBackends()[0].backend, "gl");
  EXPECT_EQ(countPrefix(logs, LogLevel::WARNING, "Production could not start on gl: "), 1);
}

}  // namespace
}  // namespace tolvan
