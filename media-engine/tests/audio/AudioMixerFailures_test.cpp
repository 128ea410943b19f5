// Failed builds and runtime failures of the program mix. Each test takes
// element factories out of this process's registry, so each runs in a
// process of its own.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "audio/AudioMixer.h"
#include "audio/MixerHarness.h"
#include "support/LogCapture.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::MixerAccess;
using test::MixerHarness;
using test::pumpUntil;
using Clock = std::chrono::steady_clock;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr const char* kCouldNotStart =
    "Program audio could not start: GStreamer element 'audiomixer' is not available";
constexpr const char* kMixerDown = "The media engine could not start its audio mixer";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(AudioMixerFailures, AFailedBuildFailsEverySourceAndRetriesAfter1_2_5Then10Seconds) {
  test::LogCapture log;
  test::WithoutElements gone({"audiomixer"});
  ASSERT_EQ(gone.count(), 1u);
  MixerHarness h;
  MixerAccess::Source& source = MixerAccess::addRecord(*h.mixer, "mic");
  Clock::time_point last = Clock::now();
  EXPECT_EQ(log.count(LogLevel::WARNING, kCouldNotStart), 1);
  EXPECT_EQ(h.program(), nullptr) << "a failed build leaves no pipeline";
  EXPECT_NE(MixerAccess::retryTimer(*h.mixer), 0u);
  EXPECT_EQ(source.state, "error");
  EXPECT_EQ(source.error, kMixerDown);
  const auto events = h.eventsNamed("audio.sourceStateChanged");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sourceId"], "mic");
  EXPECT_EQ(events[0]["state"], "error");
  EXPECT_EQ(events[0]["error"], kMixerDown);
  EXPECT_FALSE(events[0].contains("retryInMs"));
  EXPECT_EQ(events[0]["device"]["id"], "test-tone");

  // Neither a new source nor a key builds before the timer says so.
  MixerAccess::addRecord(*h.mixer, "second");
  h.mixer->setKeepAlive("recordings", true);
  EXPECT_EQ(log.count(LogLevel::WARNING, kCouldNotStart), 1);

  for (const double expected : {1.0, 2.0, 5.0, 10.0}) {
    const int before = log.count(LogLevel::WARNING, kCouldNotStart);
    ASSERT_TRUE(pumpUntil([&] { return log.count(LogLevel::WARNING, kCouldNotStart) > before; },
                          15s));
    const double waited = secondsSince(last);
    last = Clock::now();
    EXPECT_GE(waited, expected - 0.05);
    EXPECT_LT(waited, expected + 1.5);
  }
  EXPECT_EQ(MixerAccess::sources(*h.mixer)[1]->state, "error");
  EXPECT_EQ(h.program(), nullptr);
}

// A live tone, an error on the program pipeline, one failed rebuild, then a
// good one: the tone's capture runs on throughout and it is heard again.
TEST(AudioMixerFailures, ARuntimeFailureRebuildsWhileSourcesKeepCapturingAndTheyComeBack) {
  test::LogCapture log;
  MixerHarness h;
  MixerAccess::Source& tone = MixerAccess::addTestTone(*h.mixer, "tone");
  ASSERT_TRUE(pumpUntil([&] { return tone.state == "live" && tone.programGain == 1.0; }));
  test::AudioTapWatch program(h.mixer->programTap());
  ASSERT_TRUE(pumpUntil([&] { return program.peak() > 0.4f; }));

  const AudioInputPipeline* capture = tone.pipeline.get();
  const ManagedPipeline* failed = h.program();
  GstElement* mix = gst_bin_get_by_name(GST_BIN(failed->pipeline), "program-mix");
  GError* fault = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "test fault");
  gst_element_post_message(mix, gst_message_new_error(GST_OBJECT(mix), fault, "injected"));
  g_error_free(fault);
  gst_object_unref(mix);
  const Clock::time_point failedAt = Clock::now();

  const std::string line = "Program audio failed: test fault — rebuilding it; sources keep capturing";
  ASSERT_TRUE(pumpUntil([&] { return log.count(LogLevel::ERROR, line) == 1; }));
  const auto& errors = h.recorders[AudioMixer::kPipelineId].errors;
  ASSERT_EQ(errors.size(), 1u) << "pipeline.error goes out as for any pipeline";
  EXPECT_EQ(errors[0].message, "test fault");
  EXPECT_EQ(h.program(), nullptr) << "retired";

  // The rebuild after 1 s fails: the source is in error while its capture
  // runs on.
  auto gone = std::make_unique<test::WithoutElements>(std::initializer_list<const char*>{"audiomixer"});
  ASSERT_TRUE(pumpUntil([&] { return log.count(LogLevel::WARNING, kCouldNotStart) == 1; }, 5s));
  EXPECT_GE(secondsSince(failedAt), 0.9);
  EXPECT_EQ(tone.state, "error");
  EXPECT_EQ(tone.error, kMixerDown);
  gone.reset();

  // The next, 2 s later, succeeds: the source is live again at once, as its
  // first buffer is long past.
  const Clock::time_point rebuiltAfter = Clock::now();
  ASSERT_TRUE(pumpUntil([&] { return h.running(); }, 8s));
  EXPECT_GE(secondsSince(rebuiltAfter), 1.5);
  EXPECT_EQ(tone.state, "live");
  EXPECT_EQ(tone.error, "");
  EXPECT_LE(tone.programGain, 0.1 + 1e-9) << "new pads start at 0";
  EXPECT_NE(tone.programPad, nullptr);

  EXPECT_EQ(tone.pipeline.get(), capture) << "the capture pipeline was left alone";
  EXPECT_EQ(tone.pipeline->pipeline->state, PipelineState::PLAYING);
  for (const auto& t : h.recorders["audio:tone"].transitions) {
    EXPECT_NE(t.state, PipelineState::STOPPING);
  }
  ASSERT_TRUE(pumpUntil([&] { return tone.programGain == 1.0; }));
  program.reset();
  ASSERT_TRUE(pumpUntil([&] { return program.peak() > 0.4f; }));
}

}  // namespace
}  // namespace tolvan
