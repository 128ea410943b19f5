// The bridge's test switches are read once per process, so each case runs
// in a fresh copy of this binary with its own environment: a test tone on
// its own pipeline feeding a program pipeline through a bridge that follows
// its clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "audio/AudioBridge.h"
#include "audio/AudioInputPipeline.h"
#include "support/BridgeReceiver.h"
#include "support/GstTest.h"
#include "support/MainLoopPump.h"
#include "support/RunProcess.h"

namespace tolvan {
namespace {

constexpr const char* kModeVariable = "TOLVAN_AUDIO_BRIDGE_SWITCH_CASE";

// Run by the tests below in a copy of this binary; prints "key=value" lines.
class AudioBridgeSwitchCase : public test::GstTest {};

TEST_F(AudioBridgeSwitchCase, Run) {
  const char* mode = std::getenv(kModeVariable);
  if (!mode) GTEST_SKIP() << "helper for the tests below";
  const std::string m = mode;

  test::BridgeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  auto bridge = std::make_shared<AudioBridge>();
  bridge->setFollowClock(true);
  receiver.attach(*bridge);
  AudioSourceSpec spec;
  spec.kind = AudioSourceSpec::Kind::testTone;
  AudioInputPipeline source("switch", spec, bridge);
  PipelineError error;
  ASSERT_TRUE(source.start({}, {}, error)) << error.message;

  if (m == "skip") {
    ASSERT_TRUE(test::pumpUntil([&] { return receiver.count() >= 180; }));
  } else if (m == "settle") {
    // The correction closes a fifth of the drift each second.
    ASSERT_TRUE(test::pumpUntil(
        [&] { return std::abs(bridge->correctionPpm.load() - 1000.0) < 100.0; },
        std::chrono::seconds(60)));
  } else {
    // Long enough for three one-second follow windows.
    ASSERT_TRUE(test::pumpUntil([&] { return receiver.runningNow() > 3500'000'000ull; }));
  }
  source.stop("done");

  uint64_t frames = 0;
  for (const auto& r : receiver.received()) frames += r.bytes / 8;
  std::cout << "outputs=" << receiver.count() << "\n"
            << "frames=" << frames << "\n"
            << "discontinuities=" << bridge->discontinuities.load() << "\n"
            << "correctionPpm=" << bridge->correctionPpm.load() << "\n"
            << "driftMs=" << bridge->driftMs.load() << "\n";
}

std::map<std::string, double> runCase(const std::string& mode,
                                      std::map<std::string, std::optional<std::string>> env) {
  env[kModeVariable] = mode;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const auto result = test::runProcess({self, "--gtest_filter=AudioBridgeSwitchCase.Run"}, env,
                                       std::chrono::seconds(120));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::map<std::string, double> values;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    try {
      values[line.substr(0, eq)] = std::stod(line.substr(eq + 1));
    } catch (...) {
    }
  }
  EXPECT_TRUE(values.count("outputs")) << result.out;
  return values;
}

TEST(AudioBridgeSwitches, SkipEveryTenthBufferGivesADiscontinuityForEachGap) {
  auto v = runCase("skip", {{"TOLVAN_ENGINE_TEST_AUDIO_SKIP_EVERY", "10"},
                            {"TOLVAN_ENGINE_TEST_AUDIO_CLOCK_PPM", std::nullopt},
                            {"TOLVAN_ENGINE_TEST_AUDIO_FOLLOW", std::nullopt}});
  // Nine of every ten buffers pass; each dropped one leaves a 10 ms gap.
  EXPECT_NEAR(v["discontinuities"], v["outputs"] / 9.0, 2.0);
  EXPECT_GE(v["discontinuities"], 15.0);
}

TEST(AudioBridgeSwitches, SlowSourceClockSettlesWithAMatchingCorrection) {
  auto v = runCase("settle", {{"TOLVAN_ENGINE_TEST_AUDIO_CLOCK_PPM", "-1000"},
                              {"TOLVAN_ENGINE_TEST_AUDIO_SKIP_EVERY", std::nullopt},
                              {"TOLVAN_ENGINE_TEST_AUDIO_FOLLOW", std::nullopt}});
  EXPECT_NEAR(v["correctionPpm"], 1000.0, 100.0);
  // The correction removes a fifth of the drift a second: about -5 ms.
  EXPECT_NEAR(v["driftMs"], -5.0, 1.0);
  EXPECT_EQ(v["discontinuities"], 0.0);
}

TEST(AudioBridgeSwitches, FollowSwitchedOffStaysOffForEveryBridge) {
  auto v = runCase("off", {{"TOLVAN_ENGINE_TEST_AUDIO_CLOCK_PPM", "-1000"},
                           {"TOLVAN_ENGINE_TEST_AUDIO_FOLLOW", "0"},
                           {"TOLVAN_ENGINE_TEST_AUDIO_SKIP_EVERY", std::nullopt}});
  EXPECT_EQ(v["correctionPpm"], 0.0);
  EXPECT_EQ(v["driftMs"], 0.0);
  EXPECT_GT(v["outputs"], 300.0);
  // Without following only the simulated skew changes the sound: a frame
  // less per 1000, about half a frame per 10 ms buffer.
  EXPECT_NEAR(v["frames"], v["outputs"] * 480 * 0.999, v["outputs"] * 0.1 + 2);
}

}  // namespace
}  // namespace tolvan
