/*
 * Drives AudioBridge with hand-made samples and checks what reaches another pipeline: restamping
 * between two running times, gap and lateness counts, clock following, gain ramps and the static
 * helpers. The fixture runs two live pipelines. The test thread pushes samples as if they came
 * from the capture side, and a handoff callback on the mixer's streaming thread collects what
 * comes out. Counters can be read straight after a push, but output buffers have to be waited for.
 * Expected timestamps follow from the difference between the two pipelines' base times.
 */
#include "audio/AudioBridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "support/GstTest.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

// One frame is 8 bytes, two 4-byte floats, so the usual 480-frame buffer is 3840 bytes and lasts
// 10 ms at 48 kHz.
constexpr const char* kMixCaps =
    "audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
    "layout=(string)interleaved";
// GStreamer counts time in nanoseconds, so timestamps and durations can be written as multiples of
// this.
constexpr uint64_t kMs = 1'000'000;

// Blocks until the pipeline has really reached PLAYING, for at most 5 seconds. The base time is
// settled by then, so a caller may read it at once. The caller owns the result and must set it to
// NULL before dropping it.
GstElement* playing(const char* description) {
  GstElement* pipeline = gst_parse_launch(description, nullptr);
  EXPECT_NE(pipeline, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstState state = GST_STATE_NULL;
  EXPECT_EQ(gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  return pipeline;
}

// A capture pipeline that only has to be PLAYING (the bridge reads its state
// and base time) and a mixer-like pipeline: live appsrc into a sink that
// keeps every buffer it gets.
class AudioBridgeTest : public test::GstTest {
 protected:
  void SetUp() override {
    // The capture side has to start before the mixer: its earlier base time makes baseOffset()
    // negative, which the test for buffers from before the mixer's start depends on.
    capture = playing("audiotestsrc is-live=true ! fakesink");
    // With sync=false a buffer comes out at once whatever its timestamp, and async=false lets the
    // sink reach PLAYING before any buffer has arrived.
    mixer = playing(
        "appsrc name=src is-live=true format=time ! fakesink name=out sync=false async=false "
        "signal-handoffs=true");
    appsrc = gst_bin_get_by_name(GST_BIN(mixer), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(mixer), "out");
    g_signal_connect(sink, "handoff", G_CALLBACK(onHandoff), this);
    // gst_bin_get_by_name returns a new reference. The pipeline keeps the sink alive, so this one
    // can go at once, while the one on appsrc is held until TearDown.
    gst_object_unref(sink);
    mixCaps = gst_caps_from_string(kMixCaps);
  }

  void TearDown() override {
    bridge.reset();
    // Going to NULL stops the mixer's streaming thread, so no handoff can run after this and the
    // list of outputs is walked below without its lock.
    gst_element_set_state(mixer, GST_STATE_NULL);
    gst_element_set_state(capture, GST_STATE_NULL);
    gst_object_unref(appsrc);
    gst_object_unref(mixer);
    gst_object_unref(capture);
    gst_caps_unref(mixCaps);
    for (GstBuffer* b : outputs) gst_buffer_unref(b);
  }

  // Runs on the mixer's streaming thread. The buffer is only lent for the call, so the list takes
  // its own reference, which TearDown or the gain ramp test gives back.
  static void onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
    auto* test = static_cast<AudioBridgeTest*>(self);
    std::lock_guard<std::mutex> lock(test->outputLock);
    test->outputs.push_back(gst_buffer_ref(buffer));
  }

  std::size_t outputCount() {
    std::lock_guard<std::mutex> lock(outputLock);
    return outputs.size();
  }

  // Waits until `n` buffers came out; a copy of their list.
  std::vector<GstBuffer*> waitOutputs(std::size_t n) {
    // ASSERT cannot be used in a function that returns a value, so a timeout marks the test as
    // failed, prints the count reached and carries on.
    EXPECT_TRUE(test::pumpUntil([&] { return outputCount() >= n; })) << outputCount();
    std::lock_guard<std::mutex> lock(outputLock);
    // The copied pointers hold no references of their own. They stay valid for as long as the
    // fixture's list keeps the buffers.
    return outputs;
  }

  // Running time is the clock's time minus the base time: a clock at 1500 ms and a base time of
  // 1200 ms give 300 ms.
  uint64_t captureRunningNow() {
    GstClock* clock = gst_element_get_clock(capture);
    const uint64_t now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now - gst_element_get_base_time(capture);
  }

  // Stereo F32 frames all holding `value`.
  static GstBuffer* frames(uint64_t count, float value) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, count * 8, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    float* samples = reinterpret_cast<float*>(map.data);
    // Two samples per frame, so both channels get the same value.
    for (uint64_t i = 0; i < count * 2; ++i) samples[i] = value;
    gst_buffer_unmap(buffer, &map);
    return buffer;
  }

  // Pushes `count` frames stamped `pts` (running time of the capture side).
  void push(uint64_t pts, uint64_t count = 480, float value = 0.5f, GstCaps* caps = nullptr,
            bool withDuration = true) {
    GstBuffer* buffer = frames(count, value);
    GST_BUFFER_PTS(buffer) = pts;
    // 480 frames give 480 * 1,000,000,000 / 48000 = 10,000,000 ns. Without a duration the bridge
    // can't tell where the next buffer should begin.
    if (withDuration) GST_BUFFER_DURATION(buffer) = count * GST_SECOND / 48000;
    // No segment is passed, so the timestamp itself stands for the running time. The sample takes
    // its own references on the buffer and caps, which is why the buffer is released separately
    // below.
    GstSample* sample = gst_sample_new(buffer, caps ? caps : mixCaps, nullptr, nullptr);
    bridge->push(sample, capture);
    gst_sample_unref(sample);
    gst_buffer_unref(buffer);
  }

  // What to add to a capture running time to get the mixer's. Both equal clock time minus their
  // base time, so with bases of 1000 ms and 1030 ms the offset is -30 ms and capture time 50 ms
  // becomes 20 ms. The subtraction is signed because the result is normally negative.
  int64_t baseOffset() {
    return static_cast<int64_t>(gst_element_get_base_time(capture)) -
           static_cast<int64_t>(gst_element_get_base_time(mixer));
  }

  GstElement* capture = nullptr;
  GstElement* mixer = nullptr;
  GstElement* appsrc = nullptr;
  GstCaps* mixCaps = nullptr;
  // The fixture is built anew for each test, so the bridge's counters start from zero every time.
  std::shared_ptr<AudioBridge> bridge = std::make_shared<AudioBridge>();
  // Guards outputs, which the streaming thread appends to while the test thread reads.
  std::mutex outputLock;
  std::vector<GstBuffer*> outputs;
};

TEST_F(AudioBridgeTest, CountsOnlyTimestampedSamplesAndDropsWhileDetached) {
  GstBuffer* noPts = frames(480, 0.5f);
  GstSample* sample = gst_sample_new(noPts, mixCaps, nullptr, nullptr);
  bridge->push(sample, capture);
  gst_sample_unref(sample);
  GstSample* noCaps = gst_sample_new(noPts, nullptr, nullptr, nullptr);
  // The buffer now has a timestamp, which leaves the missing caps as the only reason to refuse the
  // next sample.
  GST_BUFFER_PTS(noPts) = captureRunningNow();
  bridge->push(noCaps, capture);
  gst_sample_unref(noCaps);
  gst_buffer_unref(noPts);
  EXPECT_EQ(bridge->received.load(), 0u);
  EXPECT_EQ(bridge->lastPush.load(), 0);

  push(captureRunningNow());  // detached: counted, dropped
  EXPECT_EQ(bridge->received.load(), 1u);
  EXPECT_GT(bridge->lastPush.load(), 0);

  gst_element_set_state(mixer, GST_STATE_PAUSED);
  // Waits for the change to finish, so that the bridge meets a mixer that is settled in PAUSED.
  gst_element_get_state(mixer, nullptr, nullptr, 5 * GST_SECOND);
  bridge->attach(appsrc, mixer);
  push(captureRunningNow());  // mixer not playing: dropped
  EXPECT_EQ(bridge->received.load(), 2u);
  gst_element_set_state(mixer, GST_STATE_PLAYING);
  gst_element_get_state(mixer, nullptr, nullptr, 5 * GST_SECOND);
  push(captureRunningNow());
  // appsrc keeps its order, so a buffer wrongly let through earlier would have come out before
  // this one. A count of exactly one shows that both earlier pushes were dropped.
  waitOutputs(1);
  EXPECT_EQ(outputCount(), 1u);
  EXPECT_EQ(bridge->received.load(), 3u);
}

TEST_F(AudioBridgeTest, RestampsOntoTheMixerRunningTimeWithoutCopyingAtUnityGain) {
  bridge->attach(appsrc, mixer);
  const uint64_t t0 = captureRunningNow();
  std::vector<GstBuffer*> sent;
  // Each buffer starts exactly where the last one ended, so no discontinuity may be counted.
  for (int i = 0; i < 5; ++i) push(t0 + i * 10 * kMs);
  const auto out = waitOutputs(5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<int64_t>(GST_BUFFER_PTS(out[i])),
              static_cast<int64_t>(t0 + i * 10 * kMs) + baseOffset());
    EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out[i]));
  }
  EXPECT_EQ(bridge->discontinuities.load(), 0u);
  GstCaps* caps = nullptr;
  // The bridge gives appsrc the caps of the samples it is handed. Reading the property returns a
  // reference that has to be dropped.
  g_object_get(appsrc, "caps", &caps, nullptr);
  ASSERT_NE(caps, nullptr);
  EXPECT_TRUE(gst_caps_is_equal(caps, mixCaps));
  gst_caps_unref(caps);

  // The pushed buffer's memory is passed on as it is.
  GstBuffer* buffer = frames(480, 0.25f);
  GST_BUFFER_PTS(buffer) = t0 + 50 * kMs;
  GST_BUFFER_DURATION(buffer) = 10 * kMs;
  GstSample* sample = gst_sample_new(buffer, mixCaps, nullptr, nullptr);
  bridge->push(sample, capture);
  const auto after = waitOutputs(6);
  // Comparing pointers is sound here because both buffers are still referenced, so the memory
  // can't have been freed and its address used again.
  EXPECT_EQ(gst_buffer_peek_memory(after[5], 0), gst_buffer_peek_memory(buffer, 0));
  gst_sample_unref(sample);
  gst_buffer_unref(buffer);
}

TEST_F(AudioBridgeTest, SegmentTurnsTimestampsIntoRunningTime) {
  bridge->attach(appsrc, mixer);
  const uint64_t t0 = captureRunningNow();
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  // Running time is the timestamp minus the segment's start, plus its base of 0. A buffer at 5 s +
  // t0 in a segment that starts at 5 s therefore lies at t0.
  segment.start = 5 * GST_SECOND;
  segment.time = 5 * GST_SECOND;
  GstBuffer* buffer = frames(480, 0.5f);
  GST_BUFFER_PTS(buffer) = 5 * GST_SECOND + t0;
  GstSample* sample = gst_sample_new(buffer, mixCaps, &segment, nullptr);
  bridge->push(sample, capture);
  gst_sample_unref(sample);
  gst_buffer_unref(buffer);
  const auto out = waitOutputs(1);
  EXPECT_EQ(static_cast<int64_t>(GST_BUFFER_PTS(out[0])), static_cast<int64_t>(t0) + baseOffset());
}

TEST_F(AudioBridgeTest, DropsBuffersFromBeforeTheMixerStarted) {
  ASSERT_LT(baseOffset(), 0) << "the capture pipeline started first";
  bridge->attach(appsrc, mixer);
  // Capture time 0 plus a negative offset falls before the mixer's zero, which an unsigned
  // timestamp can't express. The buffer still counts as received but must not come out.
  push(0);
  push(captureRunningNow());
  const auto out = waitOutputs(1);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(bridge->received.load(), 2u);
}

TEST_F(AudioBridgeTest, GapsAndOverlapsBeyondTwoMillisecondsAreDiscontinuities) {
  struct Row {
    int64_t offsetNs;  // of the second buffer, against where it should begin
    uint64_t discontinuities;
  };
  // The limit itself is still accepted: 2,000,000 ns either way counts nothing and 2,000,001 ns
  // counts one. The rows add up to three.
  const Row rows[] = {{0, 0},          {2'000'000, 0}, {-2'000'000, 0}, {2'000'001, 1},
                      {-3'000'000, 1}, {50'000'000, 1}};
  bridge->attach(appsrc, mixer);
  uint64_t t = captureRunningNow() + 10 * kMs;
  uint64_t expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offsetNs);
    push(t);
    const uint64_t next = static_cast<uint64_t>(static_cast<int64_t>(t + 10 * kMs) + row.offsetNs);
    push(next);
    expected += row.discontinuities;
    EXPECT_EQ(bridge->discontinuities.load(), expected);
    // This leaves 90 ms empty after the second buffer, which would count as a gap of its own if
    // attaching again didn't clear the expected time.
    t = next + 100 * kMs;
    bridge->detach();  // the first buffer after an attach counts nothing
    bridge->attach(appsrc, mixer);
  }
  // Without a duration nothing is expected of the next buffer.
  push(t, 480, 0.5f, nullptr, false);
  // Lies 490 ms past the real end of the previous buffer, yet the total stays at three.
  push(t + 500 * kMs);
  EXPECT_EQ(bridge->discontinuities.load(), expected);
}

TEST_F(AudioBridgeTest, FollowedTimelineJumpsWithTheInput) {
  bridge->setFollowClock(true);
  bridge->attach(appsrc, mixer);
  const uint64_t t0 = captureRunningNow() + 20 * kMs;
  push(t0);
  push(t0 + 10 * kMs);
  // The previous buffer ended at t0 + 20 ms. The output has to show the same jump to t0 + 70 ms
  // instead of closing the gap, and the fourth buffer continues from there without a second count.
  push(t0 + 70 * kMs);  // 50 ms gap
  push(t0 + 80 * kMs);
  const auto out = waitOutputs(4);
  const int64_t first = static_cast<int64_t>(t0) + baseOffset();
  EXPECT_EQ(static_cast<int64_t>(GST_BUFFER_PTS(out[0])), first);
  EXPECT_EQ(static_cast<int64_t>(GST_BUFFER_PTS(out[1])), first + static_cast<int64_t>(10 * kMs));
  EXPECT_EQ(static_cast<int64_t>(GST_BUFFER_PTS(out[2])), first + static_cast<int64_t>(70 * kMs));
  EXPECT_EQ(static_cast<int64_t>(GST_BUFFER_PTS(out[3])), first + static_cast<int64_t>(80 * kMs));
  EXPECT_EQ(GST_BUFFER_DURATION(out[3]), 10 * kMs);
  EXPECT_EQ(bridge->discontinuities.load(), 1u);
}

TEST_F(AudioBridgeTest, FollowReanchorsWhenTheDriftPassesTwoHundredMilliseconds) {
  bridge->setFollowClock(true);
  bridge->attach(appsrc, mixer);
  GstClock* clock = gst_element_get_clock(mixer);
  // Takes an absolute clock time. The ASSERT leaves only this lambda, not the test.
  const auto waitClockPast = [&](uint64_t when) {
    ASSERT_TRUE(test::pumpUntil([&] { return gst_clock_get_time(clock) > when; }));
  };
  // A source that stops delivering for a second at a time falls behind the
  // mixer's clock without any gap in its own timestamps.
  const uint64_t t0 = captureRunningNow() + 20 * kMs;
  push(t0);
  waitClockPast(gst_clock_get_time(clock) + 1050 * kMs);
  push(t0 + 10 * kMs);  // closes the first window: the reference
  EXPECT_EQ(bridge->discontinuities.load(), 0u);
  EXPECT_EQ(bridge->driftMs.load(), 0.0);
  // The input moves on by 10 ms while the clock moves on by at least 1050 ms, so the drift comes
  // to about -1040 ms, far past the 200 ms limit. The bridge then starts from a new anchor, counts
  // one discontinuity and leaves the correction at 0.
  waitClockPast(gst_clock_get_time(clock) + 1050 * kMs);
  push(t0 + 20 * kMs);
  gst_object_unref(clock);

  EXPECT_EQ(bridge->discontinuities.load(), 1u);
  EXPECT_LT(bridge->driftMs.load(), -1000.0);
  EXPECT_EQ(bridge->correctionPpm.load(), 0.0);
  const auto out = waitOutputs(3);
  // The re-anchored buffer is moved ahead by the drift.
  EXPECT_GT(GST_BUFFER_PTS(out[2]), GST_BUFFER_PTS(out[1]) + 1000 * kMs);
}

TEST_F(AudioBridgeTest, FollowingOffKeepsTheInputTimeline) {
  bridge->setFollowClock(true);
  bridge->setFollowClock(false);
  bridge->attach(appsrc, mixer);
  const uint64_t t0 = captureRunningNow() + 20 * kMs;
  push(t0);
  // Leaves a 3 ms gap, more than the bridge tolerates, yet the buffer must keep its own timestamp
  // and its full 480 frames. Switching following on and off beforehand must leave no trace.
  push(t0 + 13 * kMs);
  const auto out = waitOutputs(2);
  EXPECT_EQ(static_cast<int64_t>(GST_BUFFER_PTS(out[1])),
            static_cast<int64_t>(t0 + 13 * kMs) + baseOffset());
  EXPECT_EQ(gst_buffer_get_size(out[1]), 480u * 8);
}

TEST_F(AudioBridgeTest, LateBuffersAreCountedAboveTheThreshold) {
  bridge->lateThreshold.store(60 * kMs);
  bridge->attach(appsrc, mixer);
  // Late buffers must still fall after the mixer's start to be taken.
  ASSERT_TRUE(test::pumpUntil(
      [&] { return static_cast<int64_t>(captureRunningNow()) + baseOffset() > 200 * 1'000'000; }));
  push(captureRunningNow() - 30 * kMs);
  EXPECT_EQ(bridge->lateBuffers.load(), 0u);
  // Time passes between reading the clock here and the bridge reading it, so the lateness can only
  // be compared with a lower bound.
  EXPECT_GE(bridge->maxLateness.load(), static_cast<int64_t>(30 * kMs));
  push(captureRunningNow() - 100 * kMs);
  EXPECT_EQ(bridge->lateBuffers.load(), 1u);
  // Reading and clearing in one step lets the early buffer below show that it leaves the maximum
  // at 0.
  EXPECT_GE(bridge->maxLateness.exchange(0), static_cast<int64_t>(100 * kMs));
  push(captureRunningNow() + 500 * kMs);  // early: not late at all
  EXPECT_EQ(bridge->maxLateness.load(), 0);
  EXPECT_EQ(bridge->lateBuffers.load(), 1u);
}

// The first frame (counting from 1) whose output carries the target gain.
uint64_t firstFrameAtTarget(const std::vector<GstBuffer*>& out, float target, float input) {
  // Frames are counted across buffer borders. A later frame off the target clears the find, so the
  // result is 0 when the sound doesn't end at the target.
  uint64_t frame = 0;
  uint64_t found = 0;
  for (GstBuffer* buffer : out) {
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const float* s = reinterpret_cast<const float*>(map.data);
    for (std::size_t i = 0; i < map.size / 8; ++i) {
      ++frame;
      const bool atTarget = s[2 * i] == input * target && s[2 * i + 1] == input * target;
      if (atTarget && !found) found = frame;
      if (!atTarget) found = 0;  // it must stay there
    }
    gst_buffer_unmap(buffer, &map);
  }
  return found;
}

TEST_F(AudioBridgeTest, GainRampEndsAfterFortyEightFramesPerMillisecond) {
  struct Row {
    double from;
    double to;
    int rampMs;
  };
  const Row rows[] = {{0.0, 1.0, 1000}, {1.0, 0.0, 1000}, {0.3, 0.7, 250},
                      {0.0, 1.0, 10},   {0.0, 1.0, 333},  {0.5, 0.1, 77}};
  bridge->attach(appsrc, mixer);
  uint64_t t = captureRunningNow() + 20 * kMs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rampMs);
    {
      // The streaming thread may use the list at any time, so the buffers of the previous row are
      // released under the lock.
      std::lock_guard<std::mutex> lock(outputLock);
      for (GstBuffer* b : outputs) gst_buffer_unref(b);
      outputs.clear();
    }
    // Sets the starting gain at once, and the next call ramps away from it.
    bridge->setGain(row.from, 0);
    bridge->setGain(row.to, row.rampMs);
    // Adds 20 ms after the ramp to show that the target holds. For 333 ms that is 15984 + 960 =
    // 16944 frames, which takes 36 buffers, and the ramp ends in the middle of one.
    const uint64_t total = static_cast<uint64_t>(row.rampMs) * 48 + 960;
    size_t pushed = 0;
    for (uint64_t sent = 0; sent < total; sent += 480) {
      push(t, 480, 1.0f);
      t += 10 * kMs;
      ++pushed;
    }
    // Every buffer of this row: one still on its way would count in the next.
    const auto out = waitOutputs(pushed);
    // The input is 1.0, so each output sample is the gain itself. After 1000 ms, frame 48000 is
    // the first at the target.
    EXPECT_EQ(firstFrameAtTarget(out, static_cast<float>(row.to), 1.0f),
              static_cast<uint64_t>(row.rampMs) * 48);
  }
}

TEST_F(AudioBridgeTest, GainIsClampedAppliedAtOnceWithoutRampAndOnlyToFloatSound) {
  bridge->attach(appsrc, mixer);
  uint64_t t = captureRunningNow() + 20 * kMs;
  bridge->setGain(1.5, 0);  // taken as 1: no copy, values unchanged
  push(t, 480, 0.5f);
  // A negative ramp length acts like 0: the whole next buffer is 0.5 * 0.25 = 0.125.
  bridge->setGain(0.25, -5);
  push(t += 10 * kMs, 480, 0.5f);
  // Clamped to 0, so the buffer comes out silent.
  bridge->setGain(-1.0, 0);
  push(t += 10 * kMs, 480, 0.5f);
  GstCaps* s16 = gst_caps_from_string(
      "audio/x-raw, format=(string)S16LE, rate=(int)48000, channels=(int)2, "
      "layout=(string)interleaved");
  bridge->setGain(0.5, 0);
  push(t += 10 * kMs, 480, 0.5f, s16);  // not F32LE: passed on untouched
  gst_caps_unref(s16);
  const auto out = waitOutputs(4);
  const float expected[] = {0.5f, 0.125f, 0.0f, 0.5f};
  for (int i = 0; i < 4; ++i) {
    GstMapInfo map;
    gst_buffer_map(out[i], &map, GST_MAP_READ);
    const float* s = reinterpret_cast<const float*>(map.data);
    EXPECT_EQ(s[0], expected[i]) << i;
    // Sample 959 is the last of 480 stereo frames, which shows that the gain covers the buffer
    // from end to end.
    EXPECT_EQ(s[959], expected[i]) << i;
    gst_buffer_unmap(out[i], &map);
  }
}

TEST(AudioBridgeStatics, MixFormatIsFloatStereoAt48kInterleaved) {
  // These tests have no fixture to set GStreamer up, and calling gst_init again does no harm.
  gst_init(nullptr, nullptr);
  struct Row {
    const char* caps;
    bool mix;
  };
  // Each refused row differs from the mix format in one property. A channel mask on top of the
  // right properties doesn't matter.
  const Row rows[] = {
      {kMixCaps, true},
      {"audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
       "layout=(string)interleaved, channel-mask=(bitmask)0x3",
       true},
      {"audio/x-raw, format=(string)S16LE, rate=(int)48000, channels=(int)2, "
       "layout=(string)interleaved",
       false},
      {"audio/x-raw, format=(string)F32LE, rate=(int)44100, channels=(int)2, "
       "layout=(string)interleaved",
       false},
      {"audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)1, "
       "layout=(string)interleaved",
       false},
      {"audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
       "layout=(string)non-interleaved",
       false},
      {"video/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
       "layout=(string)interleaved",
       false},
  };
  for (const Row& row : rows) {
    GstCaps* caps = gst_caps_from_string(row.caps);
    EXPECT_EQ(AudioBridge::isMixFormat(caps), row.mix) << row.caps;
    gst_caps_unref(caps);
  }
  EXPECT_FALSE(AudioBridge::isMixFormat(nullptr));
}

TEST(AudioBridgeStatics, StretchInterpolatesLinearlyBetweenFrames) {
  gst_init(nullptr, nullptr);
  // Left 0, 1, 2, 3; right the negative.
  GstBuffer* in = gst_buffer_new_allocate(nullptr, 4 * 8, nullptr);
  GstMapInfo map;
  gst_buffer_map(in, &map, GST_MAP_WRITE);
  float* s = reinterpret_cast<float*>(map.data);
  for (int i = 0; i < 4; ++i) {
    s[2 * i] = static_cast<float>(i);
    s[2 * i + 1] = -static_cast<float>(i);
  }
  gst_buffer_unmap(in, &map);
  // Set so that the check below can tell that stretch() doesn't carry the timestamp over.
  GST_BUFFER_PTS(in) = 123;

  struct Row {
    uint64_t outFrames;
    std::vector<float> left;
  };
  // Output frame i is read at input position i * (in - 1) / (out - 1), so the first and last
  // frames are kept. Five frames from four step by 3 / 4 = 0.75. A single output frame has no step
  // and takes the first input frame.
  const Row rows[] = {
      {5, {0.0f, 0.75f, 1.5f, 2.25f, 3.0f}},
      {3, {0.0f, 1.5f, 3.0f}},
      {4, {0.0f, 1.0f, 2.0f, 3.0f}},
      {1, {0.0f}},
  };
  for (const Row& row : rows) {
    GstBuffer* out = AudioBridge::stretch(in, 4, row.outFrames);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(out));
    ASSERT_EQ(gst_buffer_get_size(out), row.outFrames * 8);
    gst_buffer_map(out, &map, GST_MAP_READ);
    const float* o = reinterpret_cast<const float*>(map.data);
    for (uint64_t i = 0; i < row.outFrames; ++i) {
      EXPECT_FLOAT_EQ(o[2 * i], row.left[i]) << row.outFrames << " " << i;
      EXPECT_FLOAT_EQ(o[2 * i + 1], -row.left[i]) << row.outFrames << " " << i;
    }
    gst_buffer_unmap(out, &map);
    gst_buffer_unref(out);
  }
  // A buffer shorter than it claims cannot be stretched.
  EXPECT_EQ(AudioBridge::stretch(in, 8, 9), nullptr);
  gst_buffer_unref(in);
}

}  // namespace
}  // namespace tolvan
