// The frame bridge against a real appsrc → appsink pipeline standing in for
// production: counting, measuring, caps, re-stamping and repeating; against
// a live compositor, the picture an input stands on; and on a clock the test
// moves, the stamps of a burst of pictures an input stands on.
#include "production/FrameBridge.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/GstTest.h"

namespace tolvan {
namespace {

class FrameBridgeTest : public test::GstTest {};

GstSample* makeSample(const char* capsText, bool withBuffer = true) {
  GstCaps* caps = capsText ? gst_caps_from_string(capsText) : nullptr;
  GstBuffer* buffer = withBuffer ? gst_buffer_new_allocate(nullptr, 16, nullptr) : nullptr;
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  if (buffer) gst_buffer_unref(buffer);
  if (caps) gst_caps_unref(caps);
  return sample;
}

constexpr const char* kCaps = "video/x-raw,format=RGBA,width=64,height=36,framerate=30000/1001";

// appsrc → appsink, running on the system clock like every engine pipeline,
// or on the clock given.
struct Production {
  explicit Production(GstClock* clock = nullptr) {
    pipeline = gst_parse_launch(
        "appsrc name=src format=time is-live=true ! appsink name=sink sync=false async=false", nullptr);
    gst_object_ref_sink(pipeline);
    if (clock) {
      gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    } else {
      GstClock* system = gst_system_clock_obtain();
      gst_pipeline_use_clock(GST_PIPELINE(pipeline), system);
      gst_object_unref(system);
    }
    appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    appsink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  }
  ~Production() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(appsrc);
    gst_object_unref(appsink);
    gst_object_unref(pipeline);
  }
  void play() {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
  }
  GstClockTime clockNow() const {
    GstClock* clock = gst_element_get_clock(pipeline);
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now;
  }
  GstClockTime base() const { return gst_element_get_base_time(pipeline); }
  // The next forwarded buffer, or null after a generous bound.
  GstSample* pull(GstClockTime timeout = 5 * GST_SECOND) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(appsink, "try-pull-sample", timeout, &sample);
    return sample;
  }
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* appsink = nullptr;
};

TEST_F(FrameBridgeTest, SamplesWithoutBufferOrCapsCountNothing) {
  FrameBridge bridge;
  for (GstSample* sample : {makeSample(nullptr), makeSample(kCaps, false)}) {
    bridge.push(sample);
    gst_sample_unref(sample);
  }
  bridge.push(nullptr);
  EXPECT_EQ(bridge.frames.load(), 0u);
  EXPECT_EQ(bridge.lastArrivalNs.load(), 0);
  EXPECT_EQ(bridge.width.load(), 0);
  EXPECT_EQ(bridge.frameDurationNs(), GST_CLOCK_TIME_NONE);
}

TEST_F(FrameBridgeTest, CountsArrivalsAndKeepsTheLongestInterval) {
  FrameBridge bridge;
  GstSample* sample = makeSample(kCaps);
  bridge.push(sample);
  EXPECT_EQ(bridge.frames.load(), 1u);
  EXPECT_GT(bridge.lastArrivalNs.load(), 0);
  EXPECT_EQ(bridge.longestIntervalNs.load(), 0) << "the first frame has no interval";

  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  bridge.push(sample);
  const int64_t interval = bridge.longestIntervalNs.load();
  EXPECT_GE(interval, 40000000);
  bridge.push(sample);  // a shorter gap leaves the longest one
  EXPECT_EQ(bridge.longestIntervalNs.load(), interval);
  EXPECT_EQ(bridge.longestIntervalNs.exchange(0), interval);
  bridge.push(sample);
  EXPECT_LT(bridge.longestIntervalNs.load(), interval);
  EXPECT_EQ(bridge.frames.load(), 4u);
  gst_sample_unref(sample);
}

TEST_F(FrameBridgeTest, RatesAndSizesFromCaps) {
  struct Case {
    const char* caps;
    uint64_t duration;
    double fps;
    int32_t width;
  };
  const Case cases[] = {
      {kCaps, 33366666, 30000.0 / 1001.0, 64},
      {"video/x-raw,format=RGBA,width=32,height=18,framerate=25/1", 40000000, 25.0, 32},
      // No rate resets duration and fps; no size keeps the last one.
      {"video/x-raw,format=RGBA", GST_CLOCK_TIME_NONE, 0.0, 32},
      {"video/x-raw,format=RGBA,width=16,height=8,framerate=0/1", GST_CLOCK_TIME_NONE, 0.0, 16},
  };
  FrameBridge bridge;
  for (const Case& c : cases) {
    GstSample* sample = makeSample(c.caps);
    bridge.push(sample);
    gst_sample_unref(sample);
    EXPECT_EQ(bridge.frameDurationNs(), c.duration) << c.caps;
    EXPECT_DOUBLE_EQ(bridge.fps.load(), c.fps) << c.caps;
    EXPECT_EQ(bridge.width.load(), c.width) << c.caps;
  }
}

TEST_F(FrameBridgeTest, TapsOnlyWhileWatchedAndForwardsNothingDetachedOrUnstarted) {
  FrameBridge bridge;
  int tapped = 0;
  GstSample* sample = makeSample(kCaps);
  bridge.push(sample);
  EXPECT_EQ(bridge.tap->buffers(), 0u) << "nobody watches the tap";
  const int consumer = bridge.tap->subscribe([&tapped](GstBuffer*, GstCaps*, uint64_t) { ++tapped; },
                                             false);

  Production production;
  bridge.push(sample);  // detached
  bridge.attach(production.appsrc, production.pipeline);
  bridge.push(sample);  // attached, but the pipeline has no clock yet
  EXPECT_EQ(production.pull(0), nullptr);
  EXPECT_EQ(bridge.frames.load(), 3u);
  EXPECT_EQ(tapped, 2);

  production.play();
  bridge.push(sample);
  GstSample* forwarded = production.pull();
  ASSERT_NE(forwarded, nullptr);
  gst_sample_unref(forwarded);
  bridge.detach();
  bridge.push(sample);
  EXPECT_EQ(production.pull(200 * GST_MSECOND), nullptr);
  EXPECT_EQ(bridge.frames.load(), 5u);
  EXPECT_EQ(tapped, 4);
  bridge.tap->unsubscribe(consumer);
  gst_sample_unref(sample);
}

TEST_F(FrameBridgeTest, RestampsOnTheProductionClockAndHonoursDueTimes) {
  FrameBridge bridge;
  Production production;
  production.play();
  bridge.attach(production.appsrc, production.pipeline);
  GstSample* sample = makeSample(kCaps);
  GST_BUFFER_PTS(gst_sample_get_buffer(sample)) = 12345;  // whatever it carried before

  const GstClockTime before = production.clockNow();
  bridge.push(sample);
  const GstClockTime after = production.clockNow();
  GstSample* plain = production.pull();
  ASSERT_NE(plain, nullptr);
  GstBuffer* out = gst_sample_get_buffer(plain);
  EXPECT_GE(GST_BUFFER_PTS(out), before - production.base());
  EXPECT_LE(GST_BUFFER_PTS(out), after - production.base());
  EXPECT_EQ(GST_BUFFER_DURATION(out), 33366666u);
  EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out));
  GstCaps* set = nullptr;
  g_object_get(production.appsrc, "caps", &set, nullptr);
  ASSERT_NE(set, nullptr);
  GstCaps* expected = gst_caps_from_string(kCaps);
  EXPECT_TRUE(gst_caps_is_equal(set, expected));
  gst_caps_unref(set);
  gst_sample_unref(plain);

  GstCaps* dueCaps = gst_caps_new_empty_simple("timestamp/x-tolvan-due");
  auto pushDue = [&](GstClockTime due) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    gst_buffer_add_reference_timestamp_meta(buffer, dueCaps, due, GST_CLOCK_TIME_NONE);
    GstSample* dueSample = gst_sample_new(buffer, expected, nullptr, nullptr);
    gst_buffer_unref(buffer);
    bridge.push(dueSample);
    gst_sample_unref(dueSample);
    GstSample* pulled = production.pull();
    EXPECT_NE(pulled, nullptr);
    const GstClockTime pts = pulled ? GST_BUFFER_PTS(gst_sample_get_buffer(pulled)) : 0;
    if (pulled) gst_sample_unref(pulled);
    return pts;
  };
  const GstClockTime ahead = production.clockNow() + 100 * GST_MSECOND;
  EXPECT_EQ(pushDue(ahead), ahead - production.base()) << "a due time ahead is kept";
  const GstClockTime pastBefore = production.clockNow();
  const GstClockTime pastPts = pushDue(pastBefore - 50 * GST_MSECOND);
  EXPECT_GE(pastPts, pastBefore - production.base()) << "a passed due time is ignored";
  gst_caps_unref(dueCaps);
  gst_caps_unref(expected);
  gst_sample_unref(sample);
}

TEST_F(FrameBridgeTest, SetsCapsAgainAfterAttachingToANewAppsrc) {
  FrameBridge bridge;
  Production first;
  Production second;
  first.play();
  second.play();
  GstSample* sample = makeSample(kCaps);
  bridge.attach(first.appsrc, first.pipeline);
  bridge.push(sample);
  GstSample* pulled = first.pull();
  ASSERT_NE(pulled, nullptr);
  gst_sample_unref(pulled);

  bridge.attach(second.appsrc, second.pipeline);
  bridge.push(sample);  // same caps as before
  pulled = second.pull();
  ASSERT_NE(pulled, nullptr);
  gst_sample_unref(pulled);
  GstCaps* set = nullptr;
  g_object_get(second.appsrc, "caps", &set, nullptr);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(gst_caps_is_equal(set, gst_sample_get_caps(sample)));
  gst_caps_unref(set);
  gst_sample_unref(sample);
}

TEST_F(FrameBridgeTest, RepeatsTheKeptFrameOnlyWhenItHasOneAndIsAttached) {
  FrameBridge bridge;
  Production production;
  production.play();
  bridge.attach(production.appsrc, production.pipeline);
  EXPECT_FALSE(bridge.repeatLast()) << "before the first frame";

  GstSample* sample = makeSample(kCaps);
  bridge.push(sample);
  GstSample* pulled = production.pull();
  ASSERT_NE(pulled, nullptr);
  gst_sample_unref(pulled);
  EXPECT_FALSE(bridge.repeatLast()) << "keeping is off";

  bridge.keepLastFrame = true;
  bridge.push(sample);
  pulled = production.pull();
  ASSERT_NE(pulled, nullptr);
  const GstClockTime first = GST_BUFFER_PTS(gst_sample_get_buffer(pulled));
  gst_sample_unref(pulled);
  EXPECT_TRUE(bridge.repeatLast());
  pulled = production.pull();
  ASSERT_NE(pulled, nullptr);
  EXPECT_GE(GST_BUFFER_PTS(gst_sample_get_buffer(pulled)), first) << "stamped now, like a new frame";
  gst_sample_unref(pulled);
  EXPECT_EQ(bridge.frames.load(), 2u) << "a repeat is not a new frame";

  bridge.detach();
  EXPECT_FALSE(bridge.repeatLast()) << "detached";
  gst_sample_unref(sample);
}

// A picture of one grey level, opaque.
GstSample* greySample(guint8 level) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 36 * 4, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (gsize i = 0; i < map.size; i += 4) {
    map.data[i] = map.data[i + 1] = map.data[i + 2] = level;
    map.data[i + 3] = 255;
  }
  gst_buffer_unmap(buffer, &map);
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=RGBA,width=64,height=36,framerate=30/1");
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return sample;
}

// The grey level of a composed picture, and the running time it starts at.
std::pair<int, GstClockTime> levelOf(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  const int level = map.data[0];
  gst_buffer_unmap(buffer, &map);
  return {level, gst_segment_to_running_time(gst_sample_get_segment(sample), GST_FORMAT_TIME,
                                             GST_BUFFER_PTS(buffer))};
}

// The compositor takes, for each of its frames, the first picture that
// overlaps it, and drops one that ends before its next frame starts. Three
// pictures a millisecond apart, just after a frame began: the first takes
// that frame, the second (already there) the next one at once, and the
// third, stamped as it came, ends before the frame after and is dropped;
// the second stays on for as long as nothing follows. A paused or cued file
// hands over the picture it stands on so, right after the one it showed.
TEST_F(FrameBridgeTest, APictureTheInputStandsOnShowsThoughItCameRightAfterOthers) {
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time is-live=true ! compositor background=black ! "
      "video/x-raw,format=RGBA,width=64,height=36,framerate=30/1 ! "
      "appsink name=sink sync=false async=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  gst_object_ref_sink(pipeline);
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* appsink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  FrameBridge bridge;
  bridge.attach(appsrc, pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
  auto pull = [appsink](GstClockTime timeout) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(appsink, "try-pull-sample", timeout, &sample);
    return sample;
  };
  auto runningNow = [clock, pipeline] {
    return gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
  };
  constexpr GstClockTime kFrame = GST_SECOND / 30;
  constexpr int kTries = 5;
  int shown = 0;
  for (int tryIndex = 0; tryIndex < kTries; ++tryIndex) {
    const auto first = static_cast<guint8>(40 * tryIndex + 10);
    GstSample* sample = greySample(first);
    bridge.push(sample);
    gst_sample_unref(sample);
    // The compositor's frames, from one that shows it.
    GstClockTime frameStart = GST_CLOCK_TIME_NONE;
    for (int i = 0; i < 100 && !GST_CLOCK_TIME_IS_VALID(frameStart); ++i) {
      GstSample* out = pull(5 * GST_SECOND);
      ASSERT_NE(out, nullptr);
      const auto [level, at] = levelOf(out);
      if (level == first) frameStart = at;
      gst_sample_unref(out);
    }
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(frameStart)) << "the first picture never showed";
    // A millisecond into a frame to come.
    const GstClockTime now = runningNow();
    const GstClockTime into = frameStart + ((now - frameStart) / kFrame + 2) * kFrame + GST_MSECOND;
    while (runningNow() < into) g_usleep(200);
    for (int step = 1; step <= 3; ++step) {
      GstSample* next = greySample(static_cast<guint8>(first + 10 * step));
      bridge.push(next, step == 3);
      gst_sample_unref(next);
    }
    const int last = first + 30;
    // Every frame for 300 ms after the third picture could show.
    int level = -1;
    const GstClockTime until = runningNow() + 300 * GST_MSECOND;
    while (runningNow() < until) {
      GstSample* out = pull(GST_SECOND);
      ASSERT_NE(out, nullptr);
      level = levelOf(out).first;
      gst_sample_unref(out);
    }
    EXPECT_EQ(level, last) << "try " << tryIndex << ": the picture it stands on is not shown";
    if (level == last) ++shown;
  }
  EXPECT_EQ(shown, kTries);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(appsrc);
  gst_object_unref(appsink);
  gst_object_unref(pipeline);
  gst_object_unref(clock);
}

// A clock that stands still until the test moves it. The bridge stamps on
// the production pipeline's clock, so on this one the stamps of a burst
// depend on the times the test sets alone, not on how fast the machine
// hands the pictures over.
struct TolvanManualClock {
  GstClock parent;
  GstClockTime now;  // under the object lock
};

struct TolvanManualClockClass {
  GstClockClass parent_class;
};

GType tolvan_manual_clock_get_type();
G_DEFINE_TYPE(TolvanManualClock, tolvan_manual_clock, GST_TYPE_CLOCK)

GstClockTime manualClockTime(GstClock* clock) {
  GST_OBJECT_LOCK(clock);
  const GstClockTime now = reinterpret_cast<TolvanManualClock*>(clock)->now;
  GST_OBJECT_UNLOCK(clock);
  return now;
}

void tolvan_manual_clock_class_init(TolvanManualClockClass* klass) {
  GST_CLOCK_CLASS(klass)->get_internal_time = manualClockTime;
}

void tolvan_manual_clock_init(TolvanManualClock* self) { self->now = GST_SECOND; }

GstClock* newManualClock() {
  return GST_CLOCK(gst_object_ref_sink(g_object_new(tolvan_manual_clock_get_type(), nullptr)));
}

void moveClock(GstClock* clock, GstClockTime by) {
  GST_OBJECT_LOCK(clock);
  reinterpret_cast<TolvanManualClock*>(clock)->now += by;
  GST_OBJECT_UNLOCK(clock);
}

// An input's hand-off: its appsink's streaming thread pulls each picture
// and pushes it into the bridge, standing on it or not. A picture's number
// rides in its offset, which the bridge's copy keeps.
struct HandOff {
  HandOff(FrameBridge& bridge, const char* capsText, std::vector<bool> standsOn)
      : bridge(bridge), standsOn(std::move(standsOn)) {
    pipeline = gst_parse_launch(
        "appsrc name=src format=time ! appsink name=sink sync=false async=false emit-signals=true",
        nullptr);
    gst_object_ref_sink(pipeline);
    appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstCaps* caps = gst_caps_from_string(capsText);
    g_object_set(appsrc, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* appsink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(appsink, "new-sample", G_CALLBACK(onNewSample), this);
    gst_object_unref(appsink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
  }
  ~HandOff() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);
  }
  void push(guint64 number) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    GST_BUFFER_OFFSET(buffer) = number;
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(appsrc, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
  }
  static GstFlowReturn onNewSample(GstElement* appsink, gpointer data) {
    auto* self = static_cast<HandOff*>(data);
    GstSample* sample = nullptr;
    g_signal_emit_by_name(appsink, "pull-sample", &sample);
    if (!sample) return GST_FLOW_OK;
    const guint64 number = GST_BUFFER_OFFSET(gst_sample_get_buffer(sample));
    self->bridge.push(sample, number < self->standsOn.size() && self->standsOn[number]);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  FrameBridge& bridge;
  const std::vector<bool> standsOn;  // by number; set before the thread starts
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
};

// A paused or ended file whose look changes hands over a new picture to
// stand on each time, as fast as it redraws: a burst of them comes faster
// than a frame, each stamped ahead of now. Stamped a gap after now, not
// after the one before as stamped, the third of a burst landed inside the
// second, the compositor dropped it, and Program stayed on a look never
// asked for. On a clock the test moves, each row pushes its pictures as
// fast as the hand-off takes them, moving the clock only between them
// (once every one before is forwarded), and judges every stamp: in order,
// never before now, a picture stood on a gap (or a frame, if longer) after
// the one before and no later than it needs to be, and the last one
// starting after every one before it has ended.
TEST_F(FrameBridgeTest, ABurstOfPicturesItStandsOnIsStampedAGapApartAndEndsOnTheLast) {
  // `count` pictures, the first `firstAfter` after the one before, the
  // others `every` apart.
  struct Run {
    int count;
    bool standsOn;
    GstClockTime firstAfter;
    GstClockTime every;
  };
  struct Row {
    const char* name;
    const char* caps;
    std::vector<Run> runs;
  };
  constexpr GstClockTime kMs = GST_MSECOND;
  const Row rows[] = {
      {"ten looks at one instant after the picture it showed", kCaps,
       {{1, false, 0, 0}, {10, true, 0, 0}}},
      {"ten looks 10 ms apart", kCaps, {{1, false, 0, 0}, {10, true, 10 * kMs, 10 * kMs}}},
      {"ten looks 1 ms apart", kCaps, {{1, false, 0, 0}, {10, true, kMs, kMs}}},
      {"ten looks at one instant, the first after the attach", kCaps, {{10, true, 0, 0}}},
      {"playing at its pace, then paused and ten looks 10 ms apart", kCaps,
       {{5, false, 0, 33 * kMs}, {10, true, 10 * kMs, 10 * kMs}}},
      {"ten looks 10 ms apart at 10 fps, a frame longer than the gap",
       "video/x-raw,format=RGBA,width=64,height=36,framerate=10/1",
       {{1, false, 0, 0}, {10, true, 10 * kMs, 10 * kMs}}},
      {"ten looks at one instant without a frame rate", "video/x-raw,format=RGBA,width=64,height=36",
       {{1, false, 0, 0}, {10, true, 0, 0}}},
      {"two bursts with the file playing a second between", kCaps,
       {{1, false, 0, 0}, {5, true, 0, 0}, {3, false, GST_SECOND, 33 * kMs}, {5, true, 0, 0}}},
      // Slower than the gap: stamped as they come.
      {"five looks 60 ms apart", kCaps, {{1, false, 0, 0}, {5, true, 60 * kMs, 60 * kMs}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bool> standsOn;
    std::vector<GstClockTime> after;
    for (const Run& run : row.runs) {
      for (int i = 0; i < run.count; ++i) {
        standsOn.push_back(run.standsOn);
        after.push_back(i == 0 ? run.firstAfter : run.every);
      }
    }
    std::unique_ptr<GstClock, void (*)(gpointer)> clock(newManualClock(), gst_object_unref);
    Production production(clock.get());
    production.play();
    FrameBridge bridge;
    bridge.attach(production.appsrc, production.pipeline);
    HandOff handOff(bridge, row.caps, standsOn);
    const GstClockTime base = production.base();

    std::vector<GstClockTime> nows;  // running time each was pushed at
    std::vector<GstClockTime> stamps;
    std::vector<guint64> numbers;
    auto forwarded = [&] {
      while (stamps.size() < nows.size()) {
        GstSample* sample = production.pull();
        if (!sample) return false;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        stamps.push_back(GST_BUFFER_PTS(buffer));
        numbers.push_back(GST_BUFFER_OFFSET(buffer));
        gst_sample_unref(sample);
      }
      return true;
    };
    for (size_t n = 0; n < standsOn.size(); ++n) {
      if (after[n] > 0) {
        ASSERT_TRUE(forwarded()) << "picture " << stamps.size() << " was never forwarded";
        moveClock(clock.get(), after[n]);
      }
      nows.push_back(production.clockNow() - base);
      handOff.push(n);
    }
    ASSERT_TRUE(forwarded()) << "picture " << stamps.size() << " was never forwarded";

    const GstClockTime frame = bridge.frameDurationNs();
    const GstClockTime gap = GST_CLOCK_TIME_IS_VALID(frame)
                                 ? std::max<GstClockTime>(FrameBridge::kStandingGapNs, frame)
                                 : FrameBridge::kStandingGapNs;
    std::ostringstream listing;
    listing << std::fixed << std::setprecision(1) << "pushed at → stamped (ms):";
    for (size_t n = 0; n < stamps.size(); ++n) {
      listing << ' ' << (standsOn[n] ? 'S' : 'M') << static_cast<double>(nows[n]) / GST_MSECOND
              << "→" << static_cast<double>(stamps[n]) / GST_MSECOND;
    }
    SCOPED_TRACE(listing.str());
    for (size_t n = 0; n < numbers.size(); ++n) ASSERT_EQ(numbers[n], n) << "forwarded out of order";
    // Each rule names the first picture that breaks it (-1: none); the
    // listing shows the rest.
    auto firstBreaking = [&](auto breaks) {
      for (size_t n = 0; n < stamps.size(); ++n) {
        if (breaks(n)) return static_cast<int>(n);
      }
      return -1;
    };
    EXPECT_EQ(firstBreaking([&](size_t n) { return stamps[n] < nows[n]; }), -1)
        << "a picture stamped before now";
    EXPECT_EQ(firstBreaking([&](size_t n) { return n > 0 && stamps[n] <= stamps[n - 1]; }), -1)
        << "a picture not stamped after the one before";
    EXPECT_EQ(firstBreaking([&](size_t n) {
                return n > 0 && standsOn[n] && stamps[n] < stamps[n - 1] + gap;
              }),
              -1)
        << "a picture stood on that starts inside the one before";
    EXPECT_EQ(firstBreaking([&](size_t n) {
                return n > 0 && standsOn[n] && stamps[n] > std::max(nows[n], stamps[n - 1] + gap);
              }),
              -1)
        << "a picture stood on stamped later than it needs to be";
    const size_t last = stamps.size() - 1;
    EXPECT_EQ(firstBreaking([&](size_t n) { return n < last && stamps[n] + gap > stamps[last]; }), -1)
        << "a picture that overlaps the last one, the one the input stands on";
  }
}

}  // namespace
}  // namespace tolvan
