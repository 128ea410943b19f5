// The mirror head of an input pipeline, fed by the test through the tap it
// mirrors: what its appsrc passes on (caps before the frames they describe),
// what reaches the mirror's frame bridge, and the tap left once it stopped.
// A late consumer call after the stop is MirrorFeed_test's.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "gst/MediaTap.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

// The initialiser registers the environment before main runs the tests; googletest owns the
// object, so nothing here deletes it.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// What leaves the appsrc, in order: "caps WxH" for each caps event, "frame"
// for each buffer.
struct SourceLog {
  // Guards entries: the probe appends on the appsrc's streaming thread while a test reads from its
  // own.
  std::mutex mutex;
  std::vector<std::string> entries;

  // Static so that it can serve as a C callback, with the log passed as user data. Events other
  // than caps leave the entry empty and are not recorded, so stream-start or segment events never
  // show up between the entries a test compares.
  static GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* log = static_cast<SourceLog*>(data);
    std::string entry;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
      entry = "frame";
    } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
               event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      // The parsed caps still belong to the event, so they are read here and not unreferenced.
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      int width = 0;
      int height = 0;
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
      entry = "caps " + std::to_string(width) + "x" + std::to_string(height);
    }
    if (!entry.empty()) {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->entries.push_back(entry);
    }
    return GST_PAD_PROBE_OK;
  }
  // Returns a copy, so a test can walk the entries while frames are still being logged.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

GstCaps* frameCaps(int width, int height) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                             width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                             30, 1, nullptr);
}

// I420 takes one and a half bytes a pixel: 320x180 gives 86400 bytes. The pixels are left unset,
// as only sizes and counts are compared, and the caller owns the buffer.
GstBuffer* frame(int width, int height) {
  return gst_buffer_new_allocate(nullptr, static_cast<gsize>(width * height * 3 / 2), nullptr);
}

class MirrorHead : public ::testing::Test {
 protected:
  void SetUp() override {
    InputSource source;
    source.kind = InputSource::kMirror;
    source.mirrorSourceId = "a";
    source.mirrorTap = tap;
    input = std::make_unique<InputPipeline>("m", source, *findCompositionBackend("cpu"),
                                            test::gstreamer(), surfaces, bridge, nullptr);
    PipelineError error;
    ASSERT_TRUE(input->start({}, {}, error)) << error.message;
    src = gst_bin_get_by_name(GST_BIN(input->pipeline->pipeline), "src");
    ASSERT_NE(src, nullptr);
    GstPad* pad = gst_element_get_static_pad(src, "src");
    // Added after the start, yet in time for the first caps: the appsrc has nothing to send until
    // a test pushes into the tap.
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      SourceLog::record, &sourceLog, nullptr);
    gst_object_unref(pad);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, when src may still be null. The
    // pipeline is destroyed here rather than with the fixture, because sourceLog is declared after
    // input and would otherwise be gone first, with the probe still pointing at it.
    if (src) gst_object_unref(src);
    input.reset();
  }
  // Pushes frames of that size into the mirrored tap until the bridge has
  // `frames` in all.
  bool feed(int width, int height, uint64_t frames) {
    GstCaps* caps = frameCaps(width, height);
    // Each poll pushes one more frame, so more than the wanted number may go in, and frames
    // dropped on the way are made up for. The tap gets no ownership: the test drops its own
    // reference after every push.
    const bool reached = test::pumpUntil([&] {
      GstBuffer* buffer = frame(width, height);
      tap->push(buffer, caps, 1);
      gst_buffer_unref(buffer);
      return bridge->frames.load() >= frames;
    });
    gst_caps_unref(caps);
    return reached;
  }

  std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
  std::shared_ptr<FrameBridge> bridge = std::make_shared<FrameBridge>();
  VideoSurfaceManager surfaces;
  std::unique_ptr<InputPipeline> input;
  GstElement* src = nullptr;
  SourceLog sourceLog;
};

TEST_F(MirrorHead, ALiveAppsrcThatNeverBlocksAndDropsTheOldest) {
  EXPECT_EQ(input->decoder, "virtual");
  EXPECT_EQ(input->describe()["decoder"], "virtual");
  EXPECT_GE(input->mirrorSubscription, 1) << "subscribed at start";
  EXPECT_TRUE(tap->hasFullRateConsumers());
  // Each variable starts with a value the test would reject, so a property that was never read
  // cannot pass for a correct one.
  gboolean live = FALSE;
  gboolean stamps = FALSE;
  gboolean block = TRUE;
  GstFormat format = GST_FORMAT_UNDEFINED;
  guint64 maxBuffers = 0;
  gint leaky = 0;
  g_object_get(src, "is-live", &live, "do-timestamp", &stamps, "block", &block, "format", &format,
               "max-buffers", &maxBuffers, "leaky-type", &leaky, nullptr);
  EXPECT_TRUE(live);
  EXPECT_TRUE(stamps);
  EXPECT_FALSE(block);
  EXPECT_EQ(format, GST_FORMAT_TIME);
  // With room for two buffers and leaking downstream, a third one pushes out the oldest instead of
  // holding up the pusher.
  EXPECT_EQ(maxBuffers, 2u);
  EXPECT_EQ(leaky, 2) << "downstream";
}

TEST_F(MirrorHead, CapsComeFirstAndAgainBeforeTheFirstFrameOfANewSize) {
  ASSERT_TRUE(feed(320, 180, 5));
  EXPECT_EQ(bridge->width.load(), 320);
  // The bridge's count runs on from the first size, so the target is relative: with 7 frames
  // already there, this waits for 12.
  ASSERT_TRUE(feed(640, 360, bridge->frames.load() + 5));
  EXPECT_EQ(bridge->width.load(), 640);
  EXPECT_EQ(bridge->height.load(), 360);

  const std::vector<std::string> entries = sourceLog.snapshot();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(), "caps 320x180");
  int capsEvents = 0;
  bool large = false;
  // The first entry was checked above, so the loop starts at the second. A good log reads caps
  // 320x180, frame, frame, caps 640x360, frame: one further caps entry, directly after a frame,
  // which also rules out caps being sent twice in a row.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i] == "frame") continue;
    ++capsEvents;
    EXPECT_EQ(entries[i], "caps 640x360") << "only a change sets caps again";
    EXPECT_EQ(entries[i - 1], "frame");
    large = true;
  }
  EXPECT_EQ(capsEvents, 1);
  EXPECT_TRUE(large);
}

TEST_F(MirrorHead, AStoppedMirrorLeavesTheTapItMirrored) {
  ASSERT_TRUE(feed(320, 180, 3));
  input->stop("test over");
  // The subscription was at least 1 after the start, so 0 marks it as given up. The fixture holds
  // the tap as well, which is why it can still be asked for its consumers afterwards.
  EXPECT_EQ(input->mirrorSubscription, 0);
  EXPECT_FALSE(tap->hasConsumers()) << "unsubscribed";
}

}  // namespace
}  // namespace tolvan
