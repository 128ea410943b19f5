// GStreamer's start as the real engine binary logs it.
#include <gtest/gtest.h>

#include "support/EngineProcess.h"

namespace tolvan {
namespace {

TEST(GStreamerEngineStart, LogsVersionSimulatedHardwareAndNdi) {
  test::EngineOptions options;
  options.leanRegistry = false;
  // Four settings that come back in the summary below: 40 as the time a slow input takes per
  // frame, 7 as the graphics card's time per frame, warp as the software adapter, and no-hw-encode
  // as the hidden encoders.
  options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = "slow-input=40,no-hw-encode,gpu-ms=7,warp";
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  test::EngineProcess engine(options);
  ASSERT_TRUE(engine.start());

  const auto started = engine.waitForLog("Initialized GStreamer ");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["subsystem"], "GSTREAMER");
  const std::string message = (*started)["message"];
  // The ending is 9 characters long. The version and the count before it depend on the
  // installation, so they aren't compared.
  EXPECT_EQ(message.substr(message.size() - 9), " plugins)") << message;

  const auto simulated = engine.waitForLog("Simulating weaker hardware");
  ASSERT_TRUE(simulated);
  EXPECT_EQ((*simulated)["level"], "WARNING");
  const std::string summary = (*simulated)["message"];
  // The names of the hidden encoders stand between the fixed beginning and this ending and differ
  // between machines, so the two ends are compared separately. The parts follow the summary's
  // order, not the variable's.
  const std::string tail =
      "; D3D on the software adapter; each composed frame holds the graphics card 7 ms; inputs "
      "named slow* take 40 ms a frame";
  EXPECT_EQ(summary.rfind("Simulating weaker hardware (TOLVAN_ENGINE_TEST_HARDWARE): no hardware "
                          "encoders (hidden: ",
                          0),
            0u)
      << summary;
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail) << summary;

  ASSERT_TRUE(engine.waitForLog("NDI not available: "));
  engine.closeConnection();
  for (const auto& line : engine.rawStderr()) {
    // GStreamer's own debug output would carry its level word and a source
    // file; it must arrive as JSON instead.
    EXPECT_EQ(line.find(".c:"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tolvan
