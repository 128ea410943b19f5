// The hand-over of tapped buffers into an output's appsrcs: bounded by what
// the appsrc holds, skipped before the pipeline runs, caps set before the
// first buffer of a new format, and stamps on the output's running time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "output/OutputSinkRig.h"

namespace tolvan {
namespace {

using test::OutputSinkTest;
using test::pumpUntil;

// Pushes hand-made buffers straight into an output's taps and compares the output's counters, the
// fill of its appsrcs and what leaves "video-src" with what went in. Pad probes do the observing:
// Block parks the streaming thread so that queues fill to an exact level, while Watch lets
// everything pass and keeps a record. Probes go on after start(), since the elements are looked up
// in the output's pipeline. Pushes are stamped with the system clock's absolute time, which the
// output is expected to turn into running time by taking off its pipeline's base time.
constexpr GstClockTime kFrameDuration = GST_SECOND / 30;

// Absolute clock time, not running time, so a stamp can be compared with a pipeline's base time.
// The clock comes with a reference that has to be given back.
GstClockTime now() {
  GstClock* clock = gst_system_clock_obtain();
  const GstClockTime time = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return time;
}

// The caller owns the returned caps. Format and rate are fixed, so two calls differ only in the
// size.
GstCaps* pictureCaps(int width, int height) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                             width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                             30, 1, nullptr);
}

// Pushes one buffer of that size into the tap, as its producer would.
void feed(MediaTap& tap, int width, int height, GstClockTime clockTime) {
  GstCaps* caps = pictureCaps(width, height);
  // I420 has a full-size luma plane and two quarter-size chroma planes: 640x360 takes 345600
  // bytes. The bytes are left unset, as no test here looks at them.
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, width * height * 3 / 2, nullptr);
  // Only the duration is set. The buffer carries no PTS or DTS; its time travels beside it as
  // `clockTime`.
  GST_BUFFER_DURATION(buffer) = kFrameDuration;
  tap.push(buffer, caps, clockTime);
  // The push leaves this function's own references to the buffer and the caps in place, so both
  // are dropped here.
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
}

void feedSound(MediaTap& tap, GstClockTime clockTime) {
  GstCaps* caps = gst_caps_from_string(test::kMixCaps);
  // 480 frames of two 4-byte float channels: 10 ms of sound at 48000 Hz.
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 480 * 8, nullptr);
  tap.push(buffer, caps, clockTime);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
}

// A blocking probe on a pad of the output; counts the buffers it held.
class Block {
 public:
  // Takes over the element reference that the rig's element() returns and keeps only the pad.
  Block(GstElement* element, const char* padName) {
    pad_ = gst_element_get_static_pad(element, padName);
    gst_object_unref(element);
    // With a blocking probe, returning OK keeps the pad blocked: the streaming thread waits here
    // with its buffer until the probe is removed.
    id_ = gst_pad_add_probe(
        pad_, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad*, GstPadProbeInfo*, gpointer held) {
          static_cast<std::atomic<int>*>(held)->fetch_add(1);
          return GST_PAD_PROBE_OK;
        },
        &held_, nullptr);
  }
  // The probe writes to held_, so it has to be gone before this object is.
  ~Block() {
    release();
    gst_object_unref(pad_);
  }
  // Lets the held buffer and those behind it go on. Clearing the id makes a second call harmless,
  // as when the destructor follows an explicit release.
  void release() {
    if (id_) gst_pad_remove_probe(pad_, id_);
    id_ = 0;
  }
  bool holding() const { return held_.load() > 0; }

 private:
  GstPad* pad_ = nullptr;
  gulong id_ = 0;
  // Raised on the streaming thread and read on the test's.
  std::atomic<int> held_{0};
};

TEST_F(OutputSinkTest, ABlockedPictureAppsrcHoldsTwoAndTheRestAreDropped) {
  OutputSink& output = make("v", spec("surface"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  Block block(element(output, "video-src"), "src");

  feed(*videoTap, 640, 360, now());
  // Once the first buffer sits in the probe the appsrc is empty again, which makes the counts
  // below exact.
  ASSERT_TRUE(pumpUntil([&] { return block.holding(); }));
  // The tap's thread goes on at once: the appsrc takes two, the rest are
  // refused.
  for (int i = 0; i < 19; ++i) feed(*videoTap, 640, 360, now());
  // Of 20 pushes one is in the probe, two wait in the appsrc and 17 are refused, so "frames"
  // counts the 3 accepted.
  EXPECT_EQ(level(output, "video-src"), 2u);
  EXPECT_EQ(count(output, "frames"), 3u);
  EXPECT_EQ(count(output, "droppedFrames"), 17u);

  block.release();
  // A push before the appsrc has drained could be refused and leave "frames" at 3.
  ASSERT_TRUE(pumpUntil([&] { return level(output, "video-src") == 0; }));
  feed(*videoTap, 640, 360, now());
  EXPECT_EQ(count(output, "frames"), 4u);
}

TEST_F(OutputSinkTest, ABlockedSoundAppsrcHoldsFifty) {
  OutputSink& output = make("a", spec("audio"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  Block block(element(output, "audio-src"), "src");

  feedSound(*audioTap, now());
  ASSERT_TRUE(pumpUntil([&] { return block.holding(); }));
  for (int i = 0; i < 60; ++i) feedSound(*audioTap, now());
  // One buffer in the probe and 50 in the appsrc make 51 accepted of 61 pushed, about half a
  // second of waiting sound.
  EXPECT_EQ(level(output, "audio-src"), 50u);
  EXPECT_EQ(count(output, "audioBuffers"), 51u);
  EXPECT_EQ(count(output, "frames"), 0u);
}

TEST_F(OutputSinkTest, ABlockedSinkOnlyFillsTheLeakyQueue) {
  OutputSink& output = make("v", spec("surface"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  // Blocks at the far end of the chain, so buffers still leave the appsrc and pile up in the queue
  // between.
  Block block(element(output, "sink"), "sink");

  feed(*videoTap, 640, 360, now());
  ASSERT_TRUE(pumpUntil([&] { return block.holding(); }));
  for (int i = 0; i < 20; ++i) {
    feed(*videoTap, 640, 360, now());
    // Emptying the appsrc after each push means no push meets a full one. What the queue discards
    // later isn't part of "droppedFrames", hence 21 and 0.
    ASSERT_TRUE(pumpUntil([&] { return level(output, "video-src") == 0; }));
  }
  EXPECT_EQ(count(output, "frames"), 21u);
  EXPECT_EQ(count(output, "droppedFrames"), 0u);
}

TEST_F(OutputSinkTest, BuffersBeforeThePipelineRunsAreSkippedUncounted) {
  OutputSink& output = make("v", spec("surface"));
  feed(*videoTap, 640, 360, now());  // not started: nobody subscribed
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  GstElement* pipeline = output.pipeline()->pipeline;

  // Due before the output's pipeline began.
  feed(*videoTap, 640, 360, gst_element_get_base_time(pipeline) - 1);
  // No clock to stamp against.
  GstClock* clock = gst_element_get_clock(pipeline);
  // The test holds its own reference to the clock, so it can be put back after the pipeline lets
  // go of it.
  ASSERT_NE(clock, nullptr);
  gst_element_set_clock(pipeline, nullptr);
  feed(*videoTap, 640, 360, now());
  EXPECT_EQ(count(output, "frames"), 0u);
  EXPECT_EQ(count(output, "droppedFrames"), 0u);

  // The same clock returns, so the base time from the start still fits, and one accepted push
  // shows that the skips were not lasting.
  gst_element_set_clock(pipeline, clock);
  gst_object_unref(clock);
  feed(*videoTap, 640, 360, now());
  EXPECT_EQ(count(output, "frames"), 1u);
}

// What leaves "video-src", in order.
struct Seen {
  // True for a caps event, which fills only width and height; false for a buffer, which fills only
  // the size and times.
  bool caps = false;
  int width = 0;
  int height = 0;
  gsize size = 0;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime dts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
};

class Watch {
 public:
  explicit Watch(GstElement* element) {
    pad_ = gst_element_get_static_pad(element, "src");
    gst_object_unref(element);
    // One probe for both buffers and events, so that the record keeps their order.
    gst_pad_add_probe(
        pad_,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer self) {
          static_cast<Watch*>(self)->record(info);
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
  }
  ~Watch() { gst_object_unref(pad_); }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t buffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return !s.caps; });
  }

 private:
  void record(GstPadProbeInfo* info) {
    Seen entry;
    // The probe's data is either a buffer or an event; the type check decides, not whether the
    // pointer is set.
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); GST_IS_BUFFER(buffer)) {
      entry.size = gst_buffer_get_size(buffer);
      entry.pts = GST_BUFFER_PTS(buffer);
      entry.dts = GST_BUFFER_DTS(buffer);
      entry.duration = GST_BUFFER_DURATION(buffer);
    } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
               GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      // The parsed caps still belong to the event and must not be released here.
      gst_event_parse_caps(event, &caps);
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      entry.caps = true;
      gst_structure_get_int(s, "width", &entry.width);
      gst_structure_get_int(s, "height", &entry.height);
    } else {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(entry);
  }

  GstPad* pad_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(OutputSinkTest, ANewSizeGetsItsCapsFirstAndBuffersRunOnTheOutputsTime) {
  OutputSink& output = make("v", spec("surface"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  // Attached before the first push, so the first caps event is recorded too.
  Watch watch(element(output, "video-src"));
  const GstClockTime base = gst_element_get_base_time(output.pipeline()->pipeline);

  const std::vector<std::pair<int, int>> sizes = {
      {640, 360}, {640, 360}, {320, 180}, {320, 180}, {640, 360}};
  std::vector<GstClockTime> clockTimes;
  for (const auto& [width, height] : sizes) {
    clockTimes.push_back(now());
    feed(*videoTap, width, height, clockTimes.back());
    // Waiting for each buffer keeps the appsrc from filling, so none of the five is dropped and
    // the n-th buffer matches the n-th stamp.
    ASSERT_TRUE(pumpUntil([&] { return watch.buffers() == clockTimes.size(); }));
  }

  size_t buffer = 0;
  int width = 0;
  int height = 0;
  int capsEvents = 0;
  // width and height hold the latest caps seen, so a buffer that overtook its caps would be
  // compared with the previous size, or with 0x0 at the start.
  for (const Seen& seen : watch.seen()) {
    if (seen.caps) {
      width = seen.width;
      height = seen.height;
      ++capsEvents;
      continue;
    }
    SCOPED_TRACE(buffer);
    EXPECT_EQ(width, sizes[buffer].first);
    EXPECT_EQ(height, sizes[buffer].second);
    EXPECT_EQ(seen.size, static_cast<gsize>(width * height * 3 / 2));
    // Running time is clock time less base time: a stamp of 1500 on a base of 1000 gives 500.
    EXPECT_EQ(seen.pts, clockTimes[buffer] - base);
    EXPECT_EQ(seen.dts, GST_CLOCK_TIME_NONE);
    EXPECT_EQ(seen.duration, kFrameDuration);
    ++buffer;
  }
  EXPECT_EQ(buffer, sizes.size());
  EXPECT_EQ(capsEvents, 3);  // one per change of size, none for a repeat
}

}  // namespace
}  // namespace tolvan
