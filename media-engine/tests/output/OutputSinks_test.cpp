// The output sinks in this process, beside a real production engine and
// mixer (lean registry with the interlace plug-in, test SDI card, CPU
// composition), where a test can set Program's format and catch Program
// while it is rebuilt: the SDI mode chosen from Program's rate, two outputs
// that waited for Program on one card, a waiting start that keeps Program
// when the last running output stops, and an audio output's lookup
// superseded by a second start that then plays on its device.
#include "output/OutputSinks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioMixer.h"
#include "production/ProductionEngine.h"
#include "support/CallbackRecorder.h"
#include "support/GStreamerEnvironment.h"
#include "support/LeanRegistry.h"
#include "support/MainLoopPump.h"
#include "support/TestAudioDevices.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using test::pumpUntil;

class Registry : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> plugins = test::leanPlugins();
    plugins.push_back("interlace");
    test::useRegistryProfileHere(test::registryProfileEnv("lean-interlace", plugins));
    setenv("TOLVAN_ENGINE_FAKE_SDI", "1", 1);
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  }
};
const auto* const kRegistry = ::testing::AddGlobalTestEnvironment(new Registry);
const auto* const kGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// What a start's callback was given.
struct Answer {
  bool ok = false;
  Json result;
  OutputSinks::StartError error;
};

class OutputSinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::registerTestAudioDevices();
    const auto emit = [this](const char* event, Json data) {
      events.emplace_back(event, std::move(data));
    };
    const auto callbacks = [this](const std::string& id) { return recorders[id].callbacks(); };
    production = std::make_unique<ProductionEngine>(
        test::gstreamer(), surfaces, emit, callbacks,
        RenderingCheck::settled({false, "GL renders on a test card"}));
    mixer = std::make_unique<AudioMixer>(test::gstreamer(), emit, callbacks);
    outputs = std::make_unique<OutputSinks>(test::gstreamer(), *production, *mixer, surfaces, emit,
                                            callbacks);
  }
  void TearDown() override {
    outputs->stopAll();
    outputs.reset();
    production->stop("test over");
    mixer->stop("test over");
    production.reset();
    mixer.reset();
    test::setTestAudioDevices({});
    EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
  }

  // Starts an output; its answer is kept under `key` once it comes.
  void start(const std::string& key, const std::string& id, OutputSpec spec) {
    outputs->start(id, std::move(spec),
                   [this, key](bool ok, Json result, OutputSinks::StartError error) {
                     answers[key] = Answer{ok, std::move(result), std::move(error)};
                   });
  }
  bool answered(const std::vector<std::string>& keys) {
    return pumpUntil([&] {
      for (const std::string& key : keys) {
        if (!answers.count(key)) return false;
      }
      return true;
    });
  }
  static OutputSpec sdi(bool withAudio) {
    OutputSpec spec;
    spec.kind = "sdi";
    spec.deviceId = "fake:0";
    spec.withAudio = withAudio;
    return spec;
  }

  VideoSurfaceManager surfaces;
  std::vector<std::pair<std::string, Json>> events;
  std::map<std::string, test::CallbackRecorder> recorders;
  std::unique_ptr<ProductionEngine> production;
  std::unique_ptr<AudioMixer> mixer;
  std::unique_ptr<OutputSinks> outputs;
  std::map<std::string, Answer> answers;
};

TEST_F(OutputSinksTest, AnSdiOutputWithoutAModeRunsInTheOneOfProgramsRate) {
  production->configure(ProgramFormat{1920, 1080, 25});
  start("card", "card", sdi(true));
  ASSERT_TRUE(answered({"card"}));
  ASSERT_TRUE(answers["card"].ok) << answers["card"].error.message;
  EXPECT_EQ(answers["card"].result["sdi"]["mode"], "1080p25");
  ASSERT_TRUE(pumpUntil([&] {
    const Json caps = outputs->describe()["outputs"][0]["sdi"]["videoCaps"];
    return caps.is_string() &&
           caps.get<std::string>().find("framerate=(fraction)25/1") != std::string::npos;
  })) << outputs->describe().dump();
}

TEST_F(OutputSinksTest, OfTwoOutputsThatWaitedForProgramOnOneCardOnlyOneRuns) {
  start("picture", "picture", OutputSpec{});
  ASSERT_TRUE(answered({"picture"}));
  ASSERT_TRUE(answers["picture"].ok);
  // A new format rebuilds Program: until then both starts wait.
  production->configure(ProgramFormat{1280, 720, 30});
  ASSERT_FALSE(production->compositionBackend());
  start("one", "one", sdi(true));
  start("two", "two", sdi(false));
  EXPECT_EQ(answers.count("one") + answers.count("two"), 0u);
  ASSERT_TRUE(answered({"one", "two"}));

  const Answer& one = answers["one"];
  const Answer& two = answers["two"];
  EXPECT_NE(one.ok, two.ok);
  const Answer& refused = one.ok ? two : one;
  EXPECT_EQ(refused.error.code, "BAD_REQUEST");
  EXPECT_EQ(refused.error.message, "Another output is already sending to \"fake:0\"");
  EXPECT_EQ(outputs->find("one") != nullptr, one.ok);
  EXPECT_EQ(outputs->find("two") != nullptr, two.ok);
  EXPECT_EQ(outputs->describe()["outputs"].size(), 2u);  // "picture" and the winner
}

// A start waiting for Program holds Program's key like a running output:
// stopping the last running output meanwhile doesn't retire Program for good.
TEST_F(OutputSinksTest, AStartWaitingForProgramKeepsItWhenTheLastOutputStops) {
  start("picture", "picture", OutputSpec{});
  ASSERT_TRUE(answered({"picture"}));
  production->configure(ProgramFormat{1280, 720, 30});
  ASSERT_FALSE(production->compositionBackend());
  start("waiting", "waiting", OutputSpec{});
  EXPECT_TRUE(outputs->stop("picture"));
  ASSERT_TRUE(answered({"waiting"}));
  EXPECT_TRUE(answers["waiting"].ok) << answers["waiting"].error.message;
  EXPECT_NE(outputs->find("waiting"), nullptr);
}

TEST_F(OutputSinksTest, ASecondStartOfAnAudioOutputSupersedesTheFirstAndPlays) {
  test::TestAudioDeviceSpec desk;
  desk.displayName = "Desk";
  desk.deviceClass = "Audio/Sink";
  desk.caps = "audio/x-raw";
  desk.properties = "props, device.id=(string)desk-1";
  desk.element = "fakesink";
  test::setTestAudioDevices({desk});
  OutputSpec spec;
  spec.kind = "audio";
  spec.deviceId = "desk-1";
  start("first", "desk", spec);
  start("second", "desk", spec);
  ASSERT_TRUE(answered({"first", "second"}));
  EXPECT_FALSE(answers["first"].ok);
  EXPECT_EQ(answers["first"].error.code, "PIPELINE_START_FAILED");
  EXPECT_EQ(answers["first"].error.message,
            "Couldn't start the output: it was stopped or restarted while it looked for its sound "
            "device");
  ASSERT_TRUE(answers["second"].ok) << answers["second"].error.message;
  EXPECT_EQ(answers["second"].result["sink"], "fakesink");
  ASSERT_TRUE(pumpUntil([&] { return outputs->describe()["outputs"][0]["audioBuffers"] > 3; }));
}

}  // namespace
}  // namespace tolvan
