// A source's branch taken out while a mixer's thread is in the middle of
// mixing the branch's pad. The audiomixer lets go of its locks there while
// its thread stands on the pad's entry in its pad list (support/HeldMix.h
// holds it there): the pad must stay in the mixer, and whole, until that
// thread is done with it, and go then.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/MixerHarness.h"
#include "support/HeldMix.h"
#include "support/LogCapture.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::MixerAccess;
using test::MixerHarness;
using test::pumpUntil;
using Source = AudioMixer::Source;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr const char* kMixCaps =
    "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=interleaved";
constexpr int kFrames = 480;  // 10 ms

// 10 ms buffers of silence into the branch's appsrc, one at a time, until
// the held mixer's thread comes to the pad. Each is stamped 100 ms ahead of
// now in the program pipeline, but on a busy machine one may still reach the
// mixer after its time and be dropped unmixed; then the next goes.
bool feedUntilHeld(test::HeldMix& hold, GstElement* appsrc, GstElement* pipeline) {
  GstCaps* caps = gst_caps_from_string(kMixCaps);
  g_object_set(appsrc, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstClock* clock = gst_element_get_clock(pipeline);
  if (!clock) return false;
  const auto deadline = std::chrono::steady_clock::now() + 10s * test::kSanitizerSlowdown;
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kFrames * 8, nullptr);
    gst_buffer_memset(buffer, 0, 0, kFrames * 8);
    GST_BUFFER_PTS(buffer) =
        gst_clock_get_time(clock) - gst_element_get_base_time(pipeline) + 100 * GST_MSECOND;
    GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
    GstFlowReturn flow = GST_FLOW_ERROR;
    g_signal_emit_by_name(appsrc, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    EXPECT_EQ(flow, GST_FLOW_OK);
    held = hold.waitHeld(500ms);
  }
  gst_object_unref(clock);
  return held;
}

class MixerPadRelease : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::HeldMix::install(); }

  test::LogCapture log;
  MixerHarness h;
};

TEST_F(MixerPadRelease, ASourceFailingWhileAMixerMixesItsPadLeavesThePadToThatMixersThread) {
  AudioBusConfig stage;
  stage.id = "stage";
  stage.enabled = true;
  std::string busError;
  ASSERT_TRUE(h.mixer->setBuses({stage}, busError)) << busError;
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());

  struct Row {
    const char* mix;
    std::function<GstPad*(Source&)> pad;
    std::function<std::shared_ptr<MediaTap>()> tap;
  };
  const std::vector<Row> rows = {
      {"program", [](Source& s) { return s.programPad; }, [&] { return h.mixer->programTap(); }},
      {"monitor", [](Source& s) { return s.monitorPad; }, [&] { return h.mixer->monitorTap(); }},
      {"bus", [](Source& s) { return s.auxBranches["stage"].mixerPad; },
       [&] { return h.mixer->findBus("stage")->tap; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mix);
    const std::string id = std::string("mic-") + row.mix;
    Source& mic = MixerAccess::addRecord(*h.mixer, id);
    PipelineError error;
    ASSERT_TRUE(MixerAccess::attach(*h.mixer, mic, true, error)) << error.message;
    GstPad* pad = row.pad(mic);
    ASSERT_NE(pad, nullptr);
    GstElement* mixer = gst_pad_get_parent_element(pad);
    ASSERT_NE(mixer, nullptr);
    const guint padsBefore = test::sinkPads(mixer);
    {
      test::HeldMix hold(pad);
      ASSERT_TRUE(feedUntilHeld(hold, mic.appsrc, h.program()->pipeline));

      // The mixer's thread stands on the pad with no lock held; the source
      // fails and its branch is taken out meanwhile.
      MixerAccess::fail(*h.mixer, mic, "test failure");
      EXPECT_EQ(mic.appsrc, nullptr);
      EXPECT_FALSE(hold.removed()) << "taken out of the mixer under its thread";
      EXPECT_FALSE(hold.freed()) << "freed under the mixer's thread";

      hold.letGo();
      // Done with it, the mixer lets the pad go, to the last reference.
      EXPECT_TRUE(pumpUntil([&] { return hold.freed(); }));
      EXPECT_TRUE(hold.removed());
    }
    EXPECT_EQ(test::sinkPads(mixer), padsBefore - 1);
    gst_object_unref(mixer);

    // The mix runs on.
    test::AudioTapWatch watch(row.tap());
    EXPECT_TRUE(pumpUntil([&] { return watch.buffers() >= 10; }));
    EXPECT_TRUE(h.recorders[AudioMixer::kPipelineId].errors.empty());
    EXPECT_EQ(h.program()->state, PipelineState::PLAYING);
    ASSERT_TRUE(h.mixer->removeSource(id));
  }
}

}  // namespace
}  // namespace tolvan
