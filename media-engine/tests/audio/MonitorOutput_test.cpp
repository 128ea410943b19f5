// The monitor output in this process on the lean registry, where
// autoaudiosink falls back to its own fakesink: start and stop, failures and
// the reopen timer, the bound on what waits in its appsrc, and the test sink.
#include "audio/MonitorOutput.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/CallbackRecorder.h"
#include "support/GStreamerEnvironment.h"
#include "support/GstTest.h"
#include "support/LeanRegistry.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"
#include "support/StderrCapture.h"

namespace tolvan::test {

// The tests below reach the monitor's internals through these forwarders alone, so a renamed
// member needs a change only here.
struct MonitorAccess {
  static int attempt(const MonitorOutput& m) { return m.attempt_; }
  static guint retryTimer(const MonitorOutput& m) { return m.retryTimer_; }
  static ManagedPipeline* pipeline(const MonitorOutput& m) { return m.pipeline_.get(); }
  static void fail(MonitorOutput& m, const std::string& message) { m.fail(message); }
  static int nextFault() { return MonitorOutput::nextMonitorFault(); }
  static GType faultySinkType() { return MonitorOutput::faultySinkType(); }
  static void injectFault(GstElement* sink, int count) { MonitorOutput::injectFault(sink, count); }
};

namespace {

// Two channels of 4-byte floats make 8 bytes a frame, which is where the 480 * 8 in
// `MixBuffers::push` comes from.
constexpr const char* kMixCaps =
    "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=interleaved";
const std::string kNoSink = "GStreamer element 'autoaudiosink' is not available";

class MonitorOutputTest : public GstTest {
 protected:
  static void SetUpTestSuite() {
    // The profile is chosen before the base set-up; the tests that expect "fakesink" depend on it.
    useRegistryProfileHere(leanRegistryEnv());
    GstTest::SetUpTestSuite();
  }
  MonitorOutputTest() {
    monitor = std::make_unique<MonitorOutput>(
        tap, [this](const std::string& id) { return recorders[id].callbacks(); });
  }

  int attempt() const { return MonitorAccess::attempt(*monitor); }
  guint retryTimer() const { return MonitorAccess::retryTimer(*monitor); }
  ManagedPipeline* pipeline() const { return MonitorAccess::pipeline(*monitor); }
  int failures(const std::string& message) const {
    // The text goes on past the message, so a count for "gone" does not pick up a line about "gone
    // again".
    return log.count(LogLevel::WARNING, "Monitor output failed: " + message +
                                            " — the program mix carries on; reopening it");
  }

  // Members are destroyed in reverse order, so the monitor goes first, while the recorders, the
  // tap and the log it may still use are there.
  LogCapture log;
  std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
  std::map<std::string, CallbackRecorder> recorders;
  std::unique_ptr<MonitorOutput> monitor;
};

TEST_F(MonitorOutputTest, StartPlaysOnceAndStopThenStartBeginsAgainFromNothing) {
  StderrCapture stderrLog;
  monitor->start();
  // Kept to compare with after the second start, which must leave the very same pipeline in place.
  ManagedPipeline* first = pipeline();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "monitor-output");
  EXPECT_EQ(monitor->element(), "fakesink");
  EXPECT_TRUE(tap->hasFullRateConsumers());
  monitor->start();
  EXPECT_EQ(pipeline(), first) << "a second start changes nothing";
  monitor->stop();
  EXPECT_EQ(pipeline(), nullptr);
  EXPECT_EQ(monitor->element(), "");
  EXPECT_FALSE(tap->hasConsumers());

  // Failing opens: retried after 1 s, counting attempts and restarts.
  {
    // The element is missing only inside this block; the start after it finds the sink again.
    WithoutElements noSink({"autoaudiosink"});
    monitor->start();
    EXPECT_EQ(pipeline(), nullptr);
    EXPECT_EQ(attempt(), 1);
    EXPECT_NE(retryTimer(), 0u);
    // Waiting for the timer as well as the restart count makes sure that the reopen has also
    // failed and scheduled the next one. By then there were two attempts, the start and one
    // reopen, hence two warnings.
    ASSERT_TRUE(pumpUntil([&] { return monitor->restarts() == 1 && retryTimer() != 0; }));
    EXPECT_EQ(attempt(), 2);
    EXPECT_EQ(failures(kNoSink), 2);
  }
  monitor->stop();
  monitor->start();
  // A new start after a stop resets both counters, which stood at 2 and 1.
  EXPECT_EQ(attempt(), 0);
  EXPECT_EQ(monitor->restarts(), 0);
  EXPECT_EQ(monitor->element(), "fakesink");
  monitor->stop();

  const std::string text = stderrLog.text();
  // One line for the first start and one for the last. The redundant start and the failed opens
  // print none, and neither success counts as a reopening, although failures came between them.
  EXPECT_EQ(linesWithMessage(text, "Monitor playing on fakesink").size(), 2u);
  EXPECT_EQ(text.find("(reopened)"), std::string::npos);
}

TEST_F(MonitorOutputTest, StopWhileWaitingToReopenRemovesTheTimer) {
  WithoutElements noSink({"autoaudiosink"});
  monitor->start();
  // Saved because stop() clears the member, and the id is needed to look the source up afterwards.
  const guint timer = retryTimer();
  ASSERT_NE(timer, 0u);
  monitor->stop();
  EXPECT_EQ(retryTimer(), 0u);
  // A null context means the default one. Looking there proves that the source itself is gone and
  // not just its id forgotten.
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timer), nullptr);
  MonitorAccess::fail(*monitor, "late");
  EXPECT_EQ(retryTimer(), 0u) << "a failure after stop is ignored";
  EXPECT_EQ(failures("late"), 0);
}

TEST_F(MonitorOutputTest, TwoFailuresScheduleOneReopen) {
  StderrCapture stderrLog;
  monitor->start();
  ASSERT_NE(pipeline(), nullptr);
  // A failure takes the pipeline down and leaves the tap at once; only the reopening waits for the
  // timer.
  MonitorAccess::fail(*monitor, "gone");
  const guint timer = retryTimer();
  ASSERT_NE(timer, 0u);
  EXPECT_EQ(pipeline(), nullptr);
  EXPECT_FALSE(tap->hasConsumers());
  MonitorAccess::fail(*monitor, "gone again");
  // A failure that comes while a reopen is pending changes nothing: same timer, still one attempt,
  // and no second warning.
  EXPECT_EQ(retryTimer(), timer);
  EXPECT_EQ(attempt(), 1);
  EXPECT_EQ(failures("gone"), 1);

  // Pumping the main loop lets the timer fire. The sink is available here, so the first reopen
  // succeeds and no new timer follows.
  ASSERT_TRUE(pumpUntil([&] { return pipeline() != nullptr; }));
  EXPECT_EQ(monitor->restarts(), 1);
  EXPECT_EQ(retryTimer(), 0u);
  EXPECT_EQ(monitor->element(), "fakesink");
  monitor->stop();
  EXPECT_EQ(linesWithMessage(stderrLog.text(), "Monitor playing on fakesink (reopened)").size(),
            1u);
}

// Buffers of the monitor mix pushed into the tap as the program pipeline
// would, timed on the shared system clock.
class MixBuffers {
 public:
  // Both calls hand over a reference, which the destructor gives back.
  MixBuffers() : caps_(gst_caps_from_string(kMixCaps)), clock_(gst_system_clock_obtain()) {}
  ~MixBuffers() {
    gst_caps_unref(caps_);
    gst_object_unref(clock_);
  }
  // Due now, or at `clockTime`.
  void push(MediaTap& tap, uint64_t clockTime = 0) {
    // 480 frames of 8 bytes are 3840 bytes, or 10 ms at 48 kHz.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 480 * 8, nullptr);
    gst_buffer_memset(buffer, 0, 0, 480 * 8);
    // Zero stands for "now", so a clock time of 0 itself cannot be pushed.
    tap.push(buffer, caps_, clockTime ? clockTime : gst_clock_get_time(clock_));
    gst_buffer_unref(buffer);
  }

 private:
  GstCaps* caps_;
  GstClock* clock_;
};

guint64 queuedIn(GstElement* appsrc) {
  // It must be 64 bits wide: g_object_get writes the property through an untyped pointer, and
  // nothing checks the size.
  guint64 level = 0;
  g_object_get(appsrc, "current-level-buffers", &level, nullptr);
  return level;
}

TEST_F(MonitorOutputTest, AtMostTwentyBuffersWaitInTheAppsrc) {
  monitor->start();
  ASSERT_NE(pipeline(), nullptr);
  GstElement* bin = pipeline()->pipeline;
  // The base time is set when the pipeline goes to PLAYING. The test needs the real value to make
  // a buffer that lies before it.
  ASSERT_TRUE(pumpUntil([&] { return gst_element_get_base_time(bin) != 0; }));
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(bin), "monitor-src");
  ASSERT_NE(appsrc, nullptr);
  // The sink's side held still: what the appsrc takes stays in it.
  std::atomic<bool> blocked{false};
  GstPad* src = gst_element_get_static_pad(appsrc, "src");
  const gulong block = gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo*, gpointer flag) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        // In a blocking probe, OK keeps the pad blocked. The callback runs on the streaming
        // thread, which is why the flag is atomic.
        return GST_PAD_PROBE_OK;
      },
      &blocked, nullptr);

  MixBuffers mix;
  // Something has to flow before the probe can be hit, so one buffer goes in first.
  mix.push(*tap);
  ASSERT_TRUE(pumpUntil([&] { return blocked.load(); }));
  // 0, or 1 when the thread stopped at an event before taking the buffer.
  const guint64 held = queuedIn(appsrc);
  ASSERT_LE(held, 1u);
  // One millisecond too early, in nanoseconds.
  mix.push(*tap, gst_element_get_base_time(bin) - 1'000'000);
  EXPECT_EQ(queuedIn(appsrc), held) << "a buffer from before the base time is dropped";
  // More than fit: if none was held, 20 go in and 20 are refused; if one was held, 19 go in and 21
  // are refused.
  for (int i = 0; i < 40; ++i) mix.push(*tap);
  EXPECT_EQ(queuedIn(appsrc), MonitorOutput::kMaxQueuedBuffers)
      << "19 queued still take one more, 20 take none";

  // Removing the probe lets the streaming thread go on, and the queue can drain to zero. It also
  // ends the use of `blocked`, which lives on this stack.
  gst_pad_remove_probe(src, block);
  gst_object_unref(src);
  ASSERT_TRUE(pumpUntil([&] { return queuedIn(appsrc) == 0; }));
  gst_object_unref(appsrc);
  monitor->stop();
}

TEST_F(MonitorOutputTest, TheTestSinkPlaysItsCountThenFailsOnceAndRefusesToStopOnce) {
  // With 0 the very first buffer fails; with 3 three are played and the fourth fails.
  for (const int count : {0, 3}) {
    SCOPED_TRACE(count);
    // Ten buffers leave some over after the failure, six for a count of 3, to show that these
    // raise no further error. The queue is named so that the sink can be linked to it by hand.
    GstElement* pipe =
        gst_parse_launch("audiotestsrc is-live=true num-buffers=10 ! queue name=q", nullptr);
    ASSERT_NE(pipe, nullptr);
    // Handoffs are off by default in a fakesink and are switched on here to count the buffers
    // played. The new element's floating reference goes to the bin, so only the pipeline is
    // released at the end.
    GstElement* sink = GST_ELEMENT(g_object_new(MonitorAccess::faultySinkType(), "name", "s",
                                                "signal-handoffs", TRUE, nullptr));
    int handoffs = 0;
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer n) {
                       ++*static_cast<int*>(n);
                     }),
                     &handoffs);
    gst_bin_add(GST_BIN(pipe), sink);
    GstElement* queue = gst_bin_get_by_name(GST_BIN(pipe), "q");
    ASSERT_TRUE(gst_element_link(queue, sink));
    gst_object_unref(queue);
    // The fault is set before the pipeline starts, so it covers the first buffer.
    MonitorAccess::injectFault(sink, count);

    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipe);
    // The bus is read directly, without a main loop. A null result means that no error came within
    // ten seconds.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
    ASSERT_NE(message, nullptr);
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE));
    EXPECT_STREQ(error->message, "Failed to write to device (test fault)");
    EXPECT_NE(std::string(debug).find("TOLVAN_ENGINE_TEST_MONITOR_FAULTS"), std::string::npos);
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    // The rest of the buffers are dropped without a second error.
    EXPECT_EQ(gst_bus_timed_pop_filtered(bus, GST_SECOND, GST_MESSAGE_ERROR), nullptr);
    // The buffer that fails is not handed off, so the count is exact.
    EXPECT_EQ(handoffs, count);
    gst_object_unref(bus);

    // Once it played (it never does without a first buffer), its first stop
    // is refused and the next one goes through.
    if (count > 0) {
      EXPECT_EQ(gst_element_set_state(pipe, GST_STATE_NULL), GST_STATE_CHANGE_FAILURE);
    }
    EXPECT_EQ(gst_element_set_state(pipe, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(pipe);
  }
}

TEST_F(MonitorOutputTest, TheFaultListGivesOneEntryPerOpen) {
  EXPECT_EQ(MonitorAccess::nextFault(), -1) << "unset: no fault, nothing counted";
  setenv("TOLVAN_ENGINE_TEST_MONITOR_FAULTS", "", 1);
  EXPECT_EQ(MonitorAccess::nextFault(), -1) << "open 0: an empty list has no entry";
  setenv("TOLVAN_ENGINE_TEST_MONITOR_FAULTS", "9,4,x,-2,,12abc", 1);
  // The counter outlives a single call: the empty list used up open 0, so the 9 is never given.
  // Then 4 is given as it is, "x" gives 0, "-2" gives -1, the empty entry gives 0 and "12abc"
  // gives 12. Past the end the answer is -1.
  const std::vector<int> expected = {4, 0, -1, 0, 12, -1, -1};  // opens 1 to 7
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(MonitorAccess::nextFault(), expected[i]) << "open " << i + 1;
  }
  // The variable belongs to the whole process and would put faults into monitors opened later.
  unsetenv("TOLVAN_ENGINE_TEST_MONITOR_FAULTS");
}

}  // namespace
}  // namespace tolvan::test
