// The media tap: ids, order, replay, rates, the sample form, and tap branches
// fed by real pipelines.
#include "gst/MediaTap.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gst/ManagedPipeline.h"
#include "support/GstTest.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::pumpUntil;

// Checks MediaTap at two levels: direct calls with a hand-made buffer, and whole pipelines whose
// tee feeds a branch made by addTapBranch. The fixture owns a fresh buffer and caps for each test,
// so the direct tests can compare pointers and count references. Tests that stream go through
// TappedPipeline: build, subscribe if consumers are needed, start, wait with pumpUntil, then stop
// before the final checks.
class MediaTapTest : public test::GstTest {
 protected:
  void SetUp() override {
    // A new buffer has one reference, the fixture's; the replay test counts from there.
    buffer_ = gst_buffer_new_allocate(nullptr, 16, nullptr);
    caps_ = gst_caps_from_string("video/x-raw,format=NV12,width=4,height=4");
  }
  void TearDown() override {
    gst_buffer_unref(buffer_);
    gst_caps_unref(caps_);
  }
  GstBuffer* buffer_ = nullptr;
  GstCaps* caps_ = nullptr;
};

// The pointers are borrowed, with no reference taken, so they are good for comparing only while
// the fixture holds the objects.
struct Delivery {
  int consumer;
  GstBuffer* buffer;
  GstCaps* caps;
  uint64_t time;
};

TEST_F(MediaTapTest, IdsCountUpAndConsumersRunInIdOrder) {
  MediaTap tap;
  std::vector<Delivery> seen;
  // Builds a consumer tagged with its number. The number is captured by value because the
  // parameter is gone once the factory returns.
  auto consumer = [&seen](int n) {
    return [&seen, n](GstBuffer* b, GstCaps* c, uint64_t t) { seen.push_back({n, b, c, t}); };
  };
  EXPECT_EQ(tap.subscribe(consumer(1), false), 1);
  EXPECT_EQ(tap.subscribe(consumer(2), true), 2);
  EXPECT_EQ(tap.subscribe(consumer(3), false), 3);
  tap.unsubscribe(2);
  tap.unsubscribe(2);   // twice: nothing
  tap.unsubscribe(99);  // never registered: nothing
  // A freed id is not given again.
  EXPECT_EQ(tap.subscribe(consumer(4), false), 4);

  tap.push(buffer_, caps_, 1000);
  // Must stop the test on a mismatch: the loop below indexes a three-entry array by the size of
  // seen.
  ASSERT_EQ(seen.size(), 3u);
  const int expectedOrder[] = {1, 3, 4};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].consumer, expectedOrder[i]);
    // The same buffer and caps for everyone: no copies.
    EXPECT_EQ(seen[i].buffer, buffer_);
    EXPECT_EQ(seen[i].caps, caps_);
    EXPECT_EQ(seen[i].time, 1000u);
  }
  // Counts pushes, not deliveries: one push to three consumers gives 1.
  EXPECT_EQ(tap.buffers(), 1u);
}

TEST_F(MediaTapTest, PushesThatCannotBeTimedOrCarryNothingReachNobody) {
  MediaTap tap;
  int calls = 0;
  tap.subscribe([&calls](GstBuffer*, GstCaps*, uint64_t) { ++calls; }, false);
  struct Case {
    const char* name;
    GstBuffer* buffer;
    GstCaps* caps;
    uint64_t time;
  };
  // Each row spoils just one argument, so a failure points to the check for that argument.
  const Case cases[] = {
      {"null buffer", nullptr, caps_, 5},
      {"null caps", buffer_, nullptr, 5},
      {"no clock time", buffer_, caps_, GST_CLOCK_TIME_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tap.push(c.buffer, c.caps, c.time);
    EXPECT_EQ(calls, 0);
    // A refused push is not counted either.
    EXPECT_EQ(tap.buffers(), 0u);
  }
}

TEST_F(MediaTapTest, KeptBufferIsReplayedToANewConsumerBeforeSubscribeReturns) {
  MediaTap tap;
  EXPECT_FALSE(tap.wantsBuffers());
  tap.keepLast(true);
  EXPECT_TRUE(tap.wantsBuffers());  // keeping wants buffers even with no consumer
  EXPECT_FALSE(tap.hasConsumers());
  tap.push(buffer_, caps_, 42);

  std::optional<Delivery> replayed;
  tap.subscribe([&](GstBuffer* b, GstCaps* c, uint64_t t) { replayed = Delivery{0, b, c, t}; },
                true);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->buffer, buffer_);
  EXPECT_EQ(replayed->caps, caps_);
  EXPECT_EQ(replayed->time, 42u);
  // The tap holds its own reference to what it keeps.
  EXPECT_GE(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer_), 2);

  // Turning keeping off empties it: the next subscriber waits for a push.
  tap.keepLast(false);
  // Exactly one again, the fixture's own: the tap has released its reference, not merely stopped
  // replaying.
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer_), 1);
  bool called = false;
  tap.subscribe([&called](GstBuffer*, GstCaps*, uint64_t) { called = true; }, false);
  EXPECT_FALSE(called);
  tap.push(buffer_, caps_, 43);
  EXPECT_TRUE(called);
}

TEST_F(MediaTapTest, LowAndFullRateConsumers) {
  MediaTap tap;
  int fullRateHooks = 0;
  tap.setOnFullRateConsumer([&fullRateHooks] { ++fullRateHooks; });
  const int low1 = tap.subscribe([](GstBuffer*, GstCaps*, uint64_t) {}, true);
  tap.subscribe([](GstBuffer*, GstCaps*, uint64_t) {}, true);
  EXPECT_TRUE(tap.hasConsumers());
  EXPECT_FALSE(tap.hasFullRateConsumers());
  EXPECT_EQ(fullRateHooks, 0);

  // The hook runs outside the lock: it may query the tap.
  bool sawFullRate = false;
  // Replaces the first hook rather than joining it: if both ran, the next full-rate subscription
  // would take the count from 0 to 2, not to 1. Reading true inside the hook also shows that the
  // consumer is registered before the hook runs.
  tap.setOnFullRateConsumer([&] {
    ++fullRateHooks;
    sawFullRate = tap.hasFullRateConsumers();
  });
  const int full = tap.subscribe([](GstBuffer*, GstCaps*, uint64_t) {}, false);
  EXPECT_TRUE(tap.hasFullRateConsumers());
  EXPECT_EQ(fullRateHooks, 1);
  EXPECT_TRUE(sawFullRate);
  tap.subscribe([](GstBuffer*, GstCaps*, uint64_t) {}, false);
  // The hook runs for the second full-rate consumer too, not just when the first one appears.
  EXPECT_EQ(fullRateHooks, 2);

  tap.unsubscribe(full);
  EXPECT_TRUE(tap.hasFullRateConsumers());  // one full-rate consumer is left
  tap.unsubscribe(low1);
  EXPECT_TRUE(tap.hasFullRateConsumers());
}

TEST_F(MediaTapTest, UnsubscribedConsumerNeverRunsAgainWhileAnotherThreadPushes) {
  MediaTap tap;
  std::atomic<bool> unsubscribed{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  const int id = tap.subscribe(
      [&](GstBuffer*, GstCaps*, uint64_t) {
        // The flag is set only after unsubscribe has returned, so a call that sees it was still
        // running, or began, after that point. To pass, unsubscribe has to wait for a call already
        // under way on the pushing thread.
        if (unsubscribed.load()) lateCalls.fetch_add(1);
        calls.fetch_add(1);
        std::this_thread::yield();
      },
      false);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop.load()) tap.push(buffer_, caps_, 7);
  });
  while (calls.load() < 100) std::this_thread::yield();
  tap.unsubscribe(id);
  unsubscribed.store(true);
  // Pushes are counted even with no consumer left, which lets the loop below end. A thousand more
  // of them give a late call plenty of chances to show up.
  const uint64_t pushesAfter = tap.buffers();
  while (tap.buffers() < pushesAfter + 1000) std::this_thread::yield();
  stop.store(true);
  // Joined before the result is read, and before the locals that the thread uses by reference go
  // away.
  pusher.join();
  EXPECT_EQ(lateCalls.load(), 0);
}

// A sample as an appsink would hand it out.
GstSample* makeSample(GstBuffer* buffer, GstCaps* caps, const GstSegment* segment) {
  // The sample takes its own references, so the caller still owns buffer and caps and must also
  // unref the sample. The segment may be null.
  return gst_sample_new(buffer, caps, segment, nullptr);
}

TEST_F(MediaTapTest, SampleFormTimesByRunningTimePlusBaseTime) {
  MediaTap tap;
  // Keeping is turned on so that the missing replay further down comes from the sample form, not
  // from keeping being off.
  tap.keepLast(true);
  std::vector<uint64_t> times;
  tap.subscribe([&times](GstBuffer*, GstCaps*, uint64_t t) { times.push_back(t); }, false);
  GstElement* element = gst_element_factory_make("fakesink", nullptr);
  // A new element has a floating reference; sinking it makes the test the owner, paired with the
  // unref at the end.
  gst_object_ref_sink(element);
  gst_element_set_base_time(element, 5 * GST_SECOND);

  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  segment.start = 10 * GST_SECOND;  // running time = pts - 10 s
  GST_BUFFER_PTS(buffer_) = 12 * GST_SECOND;
  GstSample* sample = makeSample(buffer_, caps_, &segment);
  tap.push(sample, element);
  gst_sample_unref(sample);
  // Without a segment the presentation time is taken as it is.
  sample = makeSample(buffer_, caps_, nullptr);
  tap.push(sample, element);
  gst_sample_unref(sample);
  // With the segment, 12 s - 10 s = 2 s of running time, plus the 5 s base time, gives 7 s.
  // Without it, 12 s + 5 s gives 17 s.
  EXPECT_EQ(times, (std::vector<uint64_t>{7 * GST_SECOND, 17 * GST_SECOND}));
  EXPECT_EQ(tap.buffers(), 2u);

  // The sample form keeps nothing for replay, whatever keepLast says.
  bool replayed = false;
  tap.subscribe([&replayed](GstBuffer*, GstCaps*, uint64_t) { replayed = true; }, false);
  EXPECT_FALSE(replayed);

  // Untimed samples reach nobody: no presentation time, a time before the
  // segment (no running time), or no element to give a base time.
  times.clear();
  GST_BUFFER_PTS(buffer_) = GST_CLOCK_TIME_NONE;
  sample = makeSample(buffer_, caps_, &segment);
  tap.push(sample, element);
  gst_sample_unref(sample);
  // 3 s lies before the segment start of 10 s, so there is no running time to add the base time
  // to.
  GST_BUFFER_PTS(buffer_) = 3 * GST_SECOND;
  sample = makeSample(buffer_, caps_, &segment);
  tap.push(sample, element);
  // Back to a valid time, so that the last case can be refused only for its missing element.
  GST_BUFFER_PTS(buffer_) = 12 * GST_SECOND;
  gst_sample_unref(sample);
  sample = makeSample(buffer_, caps_, &segment);
  tap.push(sample, nullptr);
  gst_sample_unref(sample);
  EXPECT_TRUE(times.empty());
  EXPECT_EQ(tap.buffers(), 2u);
  gst_object_unref(element);
}

TEST(TapTestDelay, ReadFromTheEnvironmentAndClamped) {
  struct Case {
    std::optional<const char*> value;
    int expected;
  };
  // Out-of-range numbers are clamped to 0 to 5000, even one too large for 64 bits. Text that isn't
  // wholly a number gives 0, so "12ms" is not read as 12.
  const Case cases[] = {
      {std::nullopt, 0}, {"250", 250}, {"9000", 5000}, {"-5", 0}, {"soon", 0}, {"12ms", 0},
      {"99999999999999999999", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      setenv("TOLVAN_ENGINE_TEST_TAP_DELAY_MS", *c.value, 1);
    } else {
      unsetenv("TOLVAN_ENGINE_TEST_TAP_DELAY_MS");
    }
    // The variable has to be read on each call; a value cached from the first row would fail the
    // second.
    EXPECT_EQ(tapTestDelayMs(), c.expected);
  }
  // Later tests share this process and must not inherit a delay.
  unsetenv("TOLVAN_ENGINE_TEST_TAP_DELAY_MS");
}

// A live source through a tee into a tap branch (and a fakesink beside it).
struct TappedPipeline {
  ManagedPipeline pipeline{"tapped", "test", {}};
  std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
  // Head of the tap branch, its queue; null until build gets as far as making it.
  GstElement* branch = nullptr;
  PipelineError error;

  // Returns false at the first step that fails, leaving the reason in error for the test to print.
  bool build(const char* source, const char* caps, const std::string& prefix, uint32_t size,
             bool live) {
    GstElement* src = pipeline.add(source, "src", error);
    GstElement* filter = pipeline.add("capsfilter", "filter", error);
    GstElement* tee = pipeline.add("tee", "tee", error);
    GstElement* queue = pipeline.add("queue", "queue", error);
    GstElement* sink = pipeline.add("fakesink", "sink", error);
    if (!src || !filter || !tee || !queue || !sink) return false;
    // A live test source produces at clock pace. The fakesink doesn't wait for the clock by
    // default, so without this the buffers would come as fast as they can be made.
    g_object_set(src, "is-live", live ? TRUE : FALSE, nullptr);
    GstCaps* parsed = gst_caps_from_string(caps);
    g_object_set(filter, "caps", parsed, nullptr);
    gst_caps_unref(parsed);
    // Makes the branch but leaves it unconnected; the last link below ties it to the tee.
    branch = addTapBranch(pipeline, prefix, tap, size, error);
    return branch && pipeline.link(src, filter, error) && pipeline.link(filter, tee, error) &&
           pipeline.link(tee, queue, error) && pipeline.link(queue, sink, error) &&
           pipeline.link(tee, branch, error);
  }
};

TEST_F(MediaTapTest, BranchSetsUpALeakyQueueAndAQuietAppsink) {
  TappedPipeline t;
  ASSERT_TRUE(t.build("videotestsrc", "video/x-raw,width=64,height=48,framerate=30/1", "program",
                      4, true))
      << t.error.message;
  EXPECT_EQ(std::string(GST_OBJECT_NAME(t.branch)), "programtap-queue");
  // Starting values differ from the expected ones, so a property that was never read can't pass.
  guint buffers = 0, bytes = 1;
  guint64 time = 1;
  gint leaky = 0;
  g_object_get(t.branch, "max-size-buffers", &buffers, "max-size-bytes", &bytes, "max-size-time",
               &time, "leaky", &leaky, nullptr);
  EXPECT_EQ(buffers, 4u);
  // Zero turns a limit off, which leaves the buffer count as the queue's only bound.
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(time, 0u);
  EXPECT_EQ(leaky, 2);  // downstream: the oldest buffer goes

  // Returns a new reference, released below. The appsink is named prefix plus "tap", and its queue
  // adds "-queue" to that.
  GstElement* appsink = gst_bin_get_by_name(GST_BIN(t.pipeline.pipeline), "programtap");
  ASSERT_NE(appsink, nullptr);
  gboolean sync = TRUE, async = TRUE, drop = FALSE, lastSample = TRUE, signals = FALSE;
  guint maxBuffers = 0;
  g_object_get(appsink, "sync", &sync, "async", &async, "drop", &drop, "enable-last-sample",
               &lastSample, "emit-signals", &signals, "max-buffers", &maxBuffers, nullptr);
  // Without sync, buffers are handed on as they arrive instead of waiting for their clock time;
  // without async, the pipeline's state change doesn't wait for this sink's first buffer.
  EXPECT_FALSE(sync);
  EXPECT_FALSE(async);
  EXPECT_TRUE(drop);
  EXPECT_FALSE(lastSample);
  EXPECT_TRUE(signals);
  EXPECT_EQ(maxBuffers, 1u);
  gst_object_unref(appsink);

  // A name already used: null with the pipeline's error.
  PipelineError error;
  EXPECT_EQ(addTapBranch(t.pipeline, "program", t.tap, 4, error), nullptr);
  EXPECT_EQ(error.code, "LINK_FAILED");
}

TEST_F(MediaTapTest, BranchDeliversToLowAndFullRateConsumersOnTheSharedClock) {
  for (const auto& [source, caps, size] :
       {std::tuple{"videotestsrc", "video/x-raw,width=64,height=48,framerate=30/1", 4u},
        std::tuple{"audiotestsrc", "audio/x-raw,rate=48000,channels=2", 50u}}) {
    SCOPED_TRACE(source);
    TappedPipeline t;
    ASSERT_TRUE(t.build(source, caps, "mix", size, true)) << t.error.message;
    // Atomic because the consumers run on streaming threads while the test polls.
    std::atomic<int> full{0}, low{0};
    std::atomic<uint64_t> lastTime{0};
    std::atomic<bool> capsRight{true};
    // "video/x-raw" and "audio/x-raw" are both 11 characters long.
    const std::string mediaType = std::string(caps).substr(0, 11);
    t.tap->subscribe(
        [&](GstBuffer*, GstCaps* c, uint64_t time) {
          if (!g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(c, 0)),
                                mediaType.c_str())) {
            capsRight = false;
          }
          lastTime = time;
          ++full;
        },
        false);
    t.tap->subscribe([&](GstBuffer*, GstCaps*, uint64_t) { ++low; }, true);
    ASSERT_TRUE(t.pipeline.start(t.error)) << t.error.message;
    ASSERT_TRUE(pumpUntil([&] { return full.load() >= 10 && low.load() >= 10; }));
    // Stopped first, so that the counters stand still while they are compared.
    t.pipeline.stop("done");
    EXPECT_TRUE(capsRight);
    // Clock times are on the system clock all pipelines share: close to now.
    GstClock* clock = gst_system_clock_obtain();
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    EXPECT_LT(lastTime.load(), now + 5 * GST_SECOND);
    // The 30 s are added on the left because the times are unsigned: now - 30 s would wrap if the
    // clock had run for less than that.
    EXPECT_GT(lastTime.load() + 30 * GST_SECOND, now);
    // A buffer counts once however many consumers get it: with 12 full-rate and 10 low-rate calls
    // the total is 12, not 22.
    EXPECT_EQ(t.tap->buffers(), static_cast<uint64_t>(std::max(full.load(), low.load())));
  }
}

TEST_F(MediaTapTest, SlowConsumerOverrunsTheBranchQueueAndTheDropsAreCounted) {
  TappedPipeline t;
  // 30 pictures a second into a consumer that takes 100 ms for each: the
  // leaky queue must drop, and the pipeline's statistics count each overrun.
  ASSERT_TRUE(t.build("videotestsrc", "video/x-raw,width=64,height=48,framerate=30/1", "slow", 4,
                      true))
      << t.error.message;
  std::atomic<int> delivered{0};
  t.tap->subscribe(
      [&delivered](GstBuffer*, GstCaps*, uint64_t) {
        // At most 10 pictures a second get through while 30 arrive, so the four-buffer queue gains
        // about 20 a second and fills within a fraction of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++delivered;
      },
      false);
  ASSERT_TRUE(t.pipeline.start(t.error)) << t.error.message;
  uint64_t drops = 0;
  ASSERT_TRUE(pumpUntil([&] {
    const Json stats = t.pipeline.collectStats();
    // Statistics are keyed by prefix plus "tap", not by the queue's element name. The entry may
    // not exist yet, and a const Json must not be indexed with a missing key.
    if (stats.contains("drops") && stats["drops"].contains("slowtap")) {
      drops = stats["drops"]["slowtap"].get<uint64_t>();
    }
    // Both are required, so the drops are seen on a branch that is still delivering.
    return drops > 0 && delivered.load() > 0;
  }));
  t.pipeline.stop("done");
  EXPECT_GT(drops, 0u);
}

TEST_F(MediaTapTest, TestDelaySlowsPicturesEnoughToOverrun) {
  // The delay switch stands in for a slow consumer of pictures.
  setenv("TOLVAN_ENGINE_TEST_TAP_DELAY_MS", "100", 1);
  TappedPipeline t;
  const bool built = t.build("videotestsrc", "video/x-raw,width=64,height=48,framerate=30/1",
                             "delayed", 4, true);
  // Cleared before the assertion, so a failed build can't leave the delay on for later tests. The
  // delay must therefore be picked up during build, as it is gone before start.
  unsetenv("TOLVAN_ENGINE_TEST_TAP_DELAY_MS");
  ASSERT_TRUE(built) << t.error.message;
  ASSERT_TRUE(t.pipeline.start(t.error)) << t.error.message;
  ASSERT_TRUE(pumpUntil([&] {
    const Json stats = t.pipeline.collectStats();
    // No consumer is subscribed here: the delay alone has to cause the overrun. A missing entry
    // reads as 0 and the wait goes on.
    return stats.contains("drops") && stats["drops"].value("delayedtap", 0) > 0;
  }));
  t.pipeline.stop("done");
}

}  // namespace
}  // namespace tolvan
