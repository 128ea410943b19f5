// A live pipeline's mixer composes with the clock from its first picture,
// however long the elements after it take to start playing.
#include "gst/LiveStart.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gst/ManagedPipeline.h"
#include "support/GstTest.h"
#include "support/MainLoopPump.h"

namespace {

// A pass-through bin that takes its time going to PLAYING, as a sink's
// state change may on a busy machine.
struct SlowToPlay {
  GstBin parent;
};
struct SlowToPlayClass {
  GstBinClass parent_class;
};

constexpr gulong kHoldUs = 500'000;

G_DEFINE_TYPE(SlowToPlay, slow_to_play, GST_TYPE_BIN)

GstStateChangeReturn slowToPlayChange(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) g_usleep(kHoldUs);
  return GST_ELEMENT_CLASS(slow_to_play_parent_class)->change_state(element, transition);
}

void slow_to_play_class_init(SlowToPlayClass* klass) {
  GST_ELEMENT_CLASS(klass)->change_state = slowToPlayChange;
}

void slow_to_play_init(SlowToPlay* self) {
  GstElement* identity = gst_element_factory_make("identity", nullptr);
  gst_bin_add(GST_BIN(self), identity);
  for (const char* name : {"sink", "src"}) {
    GstPad* pad = gst_element_get_static_pad(identity, name);
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new(name, pad));
    gst_object_unref(pad);
  }
}

}  // namespace

namespace tolvan {
namespace {

class LiveStartTest : public test::GstTest {};

struct Composed {
  GstClockTime pts;
  GstClockTime clockTime;
};

struct Record {
  std::mutex mutex;
  std::vector<Composed> pictures;
};

GstPadProbeReturn recordPicture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* record = static_cast<Record*>(data);
  GstElement* element = gst_pad_get_parent_element(pad);
  GstClock* clock = element ? gst_element_get_clock(element) : nullptr;
  const GstClockTime now = clock ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
  if (clock) gst_object_unref(clock);
  if (element) gst_object_unref(element);
  std::lock_guard lock(record->mutex);
  record->pictures.push_back({GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)), now});
  return GST_PAD_PROBE_OK;
}

GstElement* mustAdd(ManagedPipeline& p, const char* factory, const char* name) {
  PipelineError error;
  GstElement* element = p.add(factory, name, error);
  EXPECT_NE(element, nullptr) << factory << ": " << error.message;
  return element;
}

// videotestsrc is-live=true ! compositor name=m ! queue leaky=downstream max-size-buffers=2
//   ! (slow to play) ! fakesink sync=true
// videotestsrc num-buffers=1 ! m.
// no picture leaves the compositor ahead of the running time by more than
// its latency, and the sink renders as the clock goes.
TEST_F(LiveStartTest, TheMixerDoesNotRunAheadWhileTheSinksStartPlaying) {
  ManagedPipeline p("live-start", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* caps = mustAdd(p, "capsfilter", "caps");
  GstCaps* small = gst_caps_from_string("video/x-raw,width=64,height=64,framerate=30/1");
  g_object_set(caps, "caps", small, nullptr);
  // A picture that is there before PLAYING (a still, an input already
  // flowing) gives the mixer its format while the pipeline starts.
  GstElement* still = mustAdd(p, "videotestsrc", "still");
  g_object_set(still, "num-buffers", 1, nullptr);
  GstElement* stillCaps = mustAdd(p, "capsfilter", "still-caps");
  g_object_set(stillCaps, "caps", small, nullptr);
  gst_caps_unref(small);
  GstElement* mixer = mustAdd(p, "compositor", "mixer");
  // Production's way to its sinks: a short queue that drops the oldest
  // picture rather than hold the mixer back.
  GstElement* queue = mustAdd(p, "queue", "queue");
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time",
               static_cast<guint64>(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  GstElement* slow = GST_ELEMENT(g_object_new(slow_to_play_get_type(), "name", "slow", nullptr));
  ASSERT_TRUE(gst_bin_add(GST_BIN(p.pipeline), slow));
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  g_object_set(sink, "sync", TRUE, nullptr);
  PipelineError error;
  ASSERT_TRUE(p.link(src, caps, error) && p.link(caps, mixer, error) &&
              p.link(still, stillCaps, error) && p.link(stillCaps, mixer, error) &&
              p.link(mixer, queue, error) && p.link(queue, slow, error) &&
              p.link(slow, sink, error))
      << error.message;

  Record composed;
  GstPad* mixerSrc = gst_element_get_static_pad(mixer, "src");
  gst_pad_add_probe(mixerSrc, GST_PAD_PROBE_TYPE_BUFFER, recordPicture, &composed, nullptr);
  gst_object_unref(mixerSrc);
  Record rendered;
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, recordPicture, &rendered, nullptr);
  gst_object_unref(sinkPad);

  ASSERT_TRUE(p.start(error)) << error.message;
  // A second of pictures rendered.
  EXPECT_TRUE(test::pumpUntil(
      [&] {
        std::lock_guard lock(rendered.mutex);
        return rendered.pictures.size() >= 30;
      },
      std::chrono::seconds(20)))
      << "the sink held a picture composed ahead of the clock";
  p.stop("test done");

  const GstClockTime base = gst_element_get_base_time(mixer);
  std::lock_guard lock(composed.mutex);
  ASSERT_FALSE(composed.pictures.empty());
  int64_t mostAheadNs = INT64_MIN;
  for (const Composed& picture : composed.pictures) {
    const auto running = static_cast<int64_t>(picture.clockTime - base);
    mostAheadNs = std::max(mostAheadNs, static_cast<int64_t>(picture.pts) - running);
  }
  // Its latency is one frame of the source; a second is far more room than
  // any honest start needs, and far less than a mixer left to run free.
  EXPECT_LT(mostAheadNs, 1'000'000'000) << composed.pictures.size() << " pictures composed";
}

// A pipeline that prerolls still starts, and one already playing stays so.
TEST_F(LiveStartTest, APrerollingPipelineStartsAsBefore) {
  GstElement* pipeline =
      gst_parse_launch("videotestsrc num-buffers=3 ! fakesink sync=false", nullptr);
  ASSERT_NE(pipeline, nullptr);
  EXPECT_NE(startPlaying(pipeline), GST_STATE_CHANGE_FAILURE);
  GstState state = GST_STATE_VOID_PENDING;
  EXPECT_EQ(gst_element_get_state(pipeline, &state, nullptr, 10 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  EXPECT_EQ(startPlaying(pipeline), GST_STATE_CHANGE_SUCCESS);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace tolvan
