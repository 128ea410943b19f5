// Which backend composes Program and the test pattern when nobody names one,
// through the real engine binary (lean registry): "cpu" on a machine that
// draws in software only, "gl" on one with a graphics card, and "gl"
// wherever it is named.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capabilities/PlatformFacts.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/GStreamerEnvironment.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// GStreamer's GL environment as the engine sets it, for the machine's answer.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

TEST(DefaultComposition, ProgramIsComposedAsTheMachineDrawsUnlessABackendIsNamed) {
  SoftwareRendering machine;
  {
    test::StderrCapture quiet;
    machine = onlySoftwareRendering();
  }
  struct Case {
    std::optional<std::string> named;  // TOLVAN_ENGINE_COMPOSITION; none: unset
    std::string backend;
  } cases[] = {
      {std::nullopt, machine.only ? "cpu" : "gl"},
      {"gl", "gl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.value_or("<unset>"));
    test::EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = c.named;
    auto engine = test::startedEngine(std::move(options));
    ASSERT_NE(engine, nullptr);
    test::okResult(*engine, "production.configure", {{"width", 320}, {"height", 180}});
    ASSERT_EQ(engine->call("input.addTestSignal",
                           {{"inputId", "bars"}, {"width", 320}, {"height", 180}})["success"],
              true);
    ASSERT_TRUE(test::waitForInputState(*engine, "bars", "live", 60s));
    const Json state = test::okResult(*engine, "production.getState");
    EXPECT_EQ(state["softwareRenderingOnly"], machine.only) << machine.note;
    EXPECT_EQ(state["backend"], c.backend);
    EXPECT_EQ(state["failedBackends"], Json::array());
    // The test pattern's "auto" composes where production does.
    const Json pattern = test::okResult(
        *engine, "testPattern.start", {{"backend", "auto"}, {"width", 320}, {"height", 180}});
    EXPECT_EQ(pattern["backend"], c.backend);
    EXPECT_EQ(pattern["failedBackends"], Json::array());
    test::okResult(*engine, "testPattern.stop");

    const Json capabilities = test::okResult(*engine, "engine.getCapabilities");
    const std::string note = capabilities["gpuNote"].is_string() ? capabilities["gpuNote"] : "";
    if (machine.only) {
      EXPECT_NE(note.find(machine.note + ": pictures are composed on the processor"),
                std::string::npos)
          << note;
      EXPECT_TRUE(engine->waitForLog("Software rendering only (" + machine.note +
                                     "): Preview and Program are composed on the processor"));
    } else {
      EXPECT_EQ(note.find("composed on the processor"), std::string::npos) << note;
    }
    engine->call("engine.shutdown");
    EXPECT_EQ(engine->waitForExit(), 0);
  }
}

}  // namespace
}  // namespace tolvan
