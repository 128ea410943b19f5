// Measure points and statistics of a managed pipeline, on real pipelines.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "gst/ManagedPipeline.h"
#include "support/CallbackRecorder.h"
#include "support/GstTest.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::CallbackRecorder;
using test::pumpUntil;

class ManagedPipelineStatsTest : public test::GstTest {};

// Uses EXPECT because the ASSERT macros only work in functions that return void. A failed add is
// therefore recorded and the null element still goes back to the caller.
GstElement* mustAdd(ManagedPipeline& p, const char* factory, const char* name) {
  PipelineError error;
  GstElement* element = p.add(factory, name, error);
  EXPECT_NE(element, nullptr) << factory << ": " << error.message;
  return element;
}

// The property takes its own reference to the caps, so the one created here is dropped at once and
// callers have nothing to release but the element's use in the pipeline.
GstElement* capsFilter(ManagedPipeline& p, const char* name, const char* caps) {
  GstElement* filter = mustAdd(p, "capsfilter", name);
  GstCaps* c = gst_caps_from_string(caps);
  g_object_set(filter, "caps", c, nullptr);
  gst_caps_unref(c);
  return filter;
}

// Links neighbours in list order, source first; a list of one element links nothing. A failed
// ASSERT returns from this helper alone: the test is marked failed, but its body carries on after
// the call.
void linkAll(ManagedPipeline& p, const std::vector<GstElement*>& chain) {
  PipelineError error;
  for (size_t i = 1; i < chain.size(); ++i) {
    ASSERT_TRUE(p.link(chain[i - 1], chain[i], error)) << error.message;
  }
}

// The false starts the pipeline towards PLAYING. The seek test passes true instead and then waits
// for PAUSED, so it calls p.start itself.
void start(ManagedPipeline& p) {
  PipelineError error;
  ASSERT_TRUE(p.start(error, false)) << error.message;
}

// Reads one point's frame count from a fresh collection. With a single point the record has no
// "points" key, so the top-level count is returned and the name is ignored. Each call is a real
// collection and so closes the current latency window, which matters when polling with it.
uint64_t framesAt(ManagedPipeline& p, const char* point) {
  Json s = p.collectStats();
  if (s.contains("points")) return s["points"][point]["frames"].get<uint64_t>();
  return s["frames"].get<uint64_t>();
}

// True when the value has no more decimals than the scale allows: 100 means two, 10 means one. For
// 29.97 the product is 2997 and passes; for 29.974 it is 2997.4, which is 0.4 from a whole number,
// and fails. The tolerance absorbs binary fractions, since 29.97 has no exact double.
bool isRoundedTo(double value, double scale) {
  return std::fabs(value * scale - std::round(value * scale)) < 1e-6;
}

// Before any collection the stats are an empty object, not the record of zeros and nulls that
// collectStats() builds in the next test.
TEST_F(ManagedPipelineStatsTest, DescribeRightAfterConstruction) {
  ManagedPipeline p("cam-2", "input", {});
  EXPECT_EQ(p.describe(),
            (Json{{"id", "cam-2"}, {"kind", "input"}, {"state", "created"}, {"stats", Json::object()}}));
}

TEST_F(ManagedPipelineStatsTest, WithoutPointsTheRecordHasZerosAndNulls) {
  ManagedPipeline p("plain", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  linkAll(p, {src, sink});
  // A source has no static "sink" pad: nothing is measured there.
  p.measureAt(src, "source", true, true);
  Json s = p.collectStats();
  // Compares the whole record, so an additional key such as "points", "drops" or "qos" would fail
  // here too.
  EXPECT_EQ(s, (Json{{"pipelineId", "plain"},
                     {"fps", 0.0},
                     {"frames", 0},
                     {"droppedFrames", 0},
                     {"playingMs", 0},
                     {"width", nullptr},
                     {"height", nullptr},
                     {"format", nullptr},
                     {"memory", nullptr}}));
  // JSON equality treats 0 and 0.0 as the same number, so the comparison above cannot tell whether
  // fps is written as a float.
  EXPECT_TRUE(s["fps"].is_number_float());
}

TEST_F(ManagedPipelineStatsTest, PointsReportCapsFrameRateAndCounts) {
  // The expected rates are rounded to three decimals: 30000/1001 is 29.97003 and must read 29.97,
  // 24000/1001 is 23.976024 and must read 23.976. The comparison below allows a few units in the
  // last binary place, so an unrounded quotient would fail.
  const struct {
    const char* caps;
    double framerate;
  } cases[] = {
      {"video/x-raw,format=I420,width=320,height=240,framerate=30000/1001", 29.97},
      {"video/x-raw,format=RGBA,width=64,height=48,framerate=24000/1001", 23.976},
      {"video/x-raw,format=NV12,width=128,height=72,framerate=25/1", 25.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    ManagedPipeline p("points", "test", {});
    GstElement* src = mustAdd(p, "videotestsrc", "src");
    // A live source paces its frames by the clock instead of producing them as fast as the sink
    // accepts them.
    g_object_set(src, "is-live", TRUE, nullptr);
    GstElement* filter = capsFilter(p, "filter", c.caps);
    GstElement* queue = mustAdd(p, "queue", "queue");
    GstElement* sink = mustAdd(p, "fakesink", "sink");
    linkAll(p, {src, filter, queue, sink});
    // The downstream point is registered first, which lets the checks below show that the top
    // level follows registration order rather than pipeline order. The last two arguments ask for
    // arrival latency and timestamp gaps, in that order; without them the keys are absent instead
    // of null.
    p.measureAt(sink, "out", false, false);
    p.measureAt(queue, "in", true, true);
    start(p);
    ASSERT_TRUE(pumpUntil([&] { return framesAt(p, "out") >= 3; }));
    // One snapshot serves all the checks below. The source is still running, so values from two
    // collections could differ.
    Json s = p.collectStats();

    ASSERT_TRUE(s.contains("points"));
    ASSERT_EQ(s["points"].size(), 2u);
    const Json& out = s["points"]["out"];
    const Json& in = s["points"]["in"];
    GstCaps* caps = gst_caps_from_string(c.caps);
    // The structure and the format string read from it belong to the caps, so the caps are
    // released only after the last comparison that uses them.
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    gst_structure_get_int(st, "width", &width);
    gst_structure_get_int(st, "height", &height);
    EXPECT_EQ(out["width"], width);
    EXPECT_EQ(out["height"], height);
    EXPECT_EQ(out["format"], gst_structure_get_string(st, "format"));
    gst_caps_unref(caps);
    EXPECT_EQ(out["memory"], "memory:SystemMemory");
    EXPECT_DOUBLE_EQ(out["framerate"].get<double>(), c.framerate);
    EXPECT_FALSE(out.contains("arrivalLatencyMs"));
    EXPECT_FALSE(out.contains("timestampGaps"));
    EXPECT_TRUE(in.contains("arrivalLatencyMs"));
    EXPECT_EQ(in["timestampGaps"], 0);
    // The top level repeats the first point and keeps point-only keys inside.
    for (const char* key : {"width", "height", "format", "memory", "droppedFrames"}) {
      EXPECT_EQ(s[key], out[key]) << key;
    }
    // These two keys exist in the points alone; finding them at the top level would mean that a
    // whole point had been copied up.
    EXPECT_FALSE(s.contains("framerate"));
    EXPECT_FALSE(s.contains("arrivalLatencyMs"));
    EXPECT_GT(s["frames"].get<uint64_t>(), 0u);
    EXPECT_TRUE(isRoundedTo(out["fps"].get<double>(), 100)) << out["fps"];
    EXPECT_TRUE(isRoundedTo(in["fps"].get<double>(), 100)) << in["fps"];
    p.stop("done");
  }
}

TEST_F(ManagedPipelineStatsTest, OnePointHasNoPointsKeyAndCompressedCapsReportTheirName) {
  ManagedPipeline p("jpeg", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  // The format is left open here, because the caps checked below are those of the encoder's
  // output.
  GstElement* filter = capsFilter(p, "filter", "video/x-raw,width=160,height=90");
  GstElement* enc = mustAdd(p, "jpegenc", "enc");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  linkAll(p, {src, filter, enc, sink});
  p.measureAt(sink, "out", false, false);
  start(p);
  // With one point this polls the top-level count, the other branch of framesAt.
  ASSERT_TRUE(pumpUntil([&] { return framesAt(p, "out") >= 2; }));
  Json s = p.collectStats();
  EXPECT_FALSE(s.contains("points"));
  // JPEG caps carry no raw pixel format field, so the media type stands in for it, while width and
  // height are still read from the caps.
  EXPECT_EQ(s["format"], "image/jpeg");
  EXPECT_EQ(s["width"], 160);
  EXPECT_EQ(s["height"], 90);
  EXPECT_EQ(s["memory"], "memory:SystemMemory");
}

// Rewrites the presentation times of the buffers passing a pad from a table.
struct PtsTable {
  // Presentation times in milliseconds, one for each buffer in order of passing.
  std::vector<uint64_t> ms;
  // Index of the next entry to use, advanced by the probe on the streaming thread.
  size_t next = 0;
};

GstPadProbeReturn rewritePts(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* table = static_cast<PtsTable*>(data);
  // Making the buffer writable may replace it with a copy and gives up the reference passed in.
  // The result must go back into the probe info, or the pad would push on the old pointer without
  // the new time.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  // Once the table is used up, buffers keep the times they came with.
  if (table->next < table->ms.size()) GST_BUFFER_PTS(buffer) = table->ms[table->next++] * GST_MSECOND;
  return GST_PAD_PROBE_OK;
}

TEST_F(ManagedPipelineStatsTest, GapsCountMissingFramesWhenAStepExceedsOneAndAHalfFrames) {
  // 25 fps: 40 ms frames. Steps: 40 (+0), 120 (+2), 60 (+0), 40 (+0),
  // backwards (+0), 80 (+1), 200 (+4).
  PtsTable table{{0, 40, 160, 220, 260, 220, 300, 500}};
  // The table is declared before the pipeline, so it is destroyed after it; the probe holds a bare
  // pointer to the table.
  ManagedPipeline p("gaps", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  // One buffer for each table entry, so every time is used once and the stream then ends by
  // itself.
  g_object_set(src, "num-buffers", static_cast<int>(table.ms.size()), nullptr);
  GstElement* filter = capsFilter(p, "filter", "video/x-raw,width=32,height=24,framerate=25/1");
  GstElement* stamp = mustAdd(p, "identity", "stamp");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  // A syncing sink would hold the buffers back until their made-up times.
  g_object_set(sink, "sync", FALSE, nullptr);
  linkAll(p, {src, filter, stamp, sink});
  // The probe sits on the source pad of the identity, so the point "in" on its sink pad sees the
  // original times and "out" sees the rewritten ones.
  GstPad* pad = gst_element_get_static_pad(stamp, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, rewritePts, &table, nullptr);
  gst_object_unref(pad);
  // A second point is needed for the record to have the "points" key that the checks read.
  p.measureAt(stamp, "in", false, false);
  p.measureAt(sink, "out", false, true);
  start(p);
  // No stop() is called: the end of the stream brings the pipeline to STOPPED. The counts are then
  // read from the record that describe() keeps.
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::STOPPED; }));
  const Json stats = p.describe()["stats"];
  EXPECT_EQ(stats["points"]["out"]["frames"], table.ms.size());
  // A step counts as its length in frames less one: 120 ms is 3 frames and gives 2, 80 ms gives 1,
  // 200 ms gives 4, together 7. The 60 ms step is exactly one and a half frames and does not
  // count. The 80 ms step runs from 220, the time after the jump back; measured from the earlier
  // 260 it would be 40 ms and the sum would be 6.
  EXPECT_EQ(stats["points"]["out"]["timestampGaps"], 7);
}

TEST_F(ManagedPipelineStatsTest, ArrivalLatencyWindows) {
  struct Case {
    const char* what;
    bool live;
    // Nanoseconds added to the source's timestamps.
    guint64 timestampOffset;
    // When false, the latency must be null in every window polled, not zero.
    bool expectSamples;
  };
  const Case cases[] = {
      // Every buffer arrives at least the identity's 20 ms sleep after its time.
      {"late", true, 0, true},
      // Buffers stamped an hour ahead arrive before their time: no sample.
      {"early", false, 3600 * GST_SECOND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagedPipeline p("latency", "test", {});
    GstElement* src = mustAdd(p, "videotestsrc", "src");
    g_object_set(src, "is-live", c.live ? TRUE : FALSE, "timestamp-offset",
                 static_cast<gint64>(c.timestampOffset), nullptr);
    GstElement* filter = capsFilter(p, "filter", "video/x-raw,width=32,height=24,framerate=30/1");
    GstElement* slow = mustAdd(p, "identity", "slow");
    // The sleep is given in microseconds, so this is 20 ms.
    g_object_set(slow, "sleep-time", 20000u, nullptr);
    GstElement* sink = mustAdd(p, "fakesink", "sink");
    g_object_set(sink, "sync", FALSE, nullptr);
    linkAll(p, {src, filter, slow, sink});
    p.measureAt(sink, "out", true, false);
    // Brings in the "points" key and counts the frames that show the early case has really had
    // data.
    p.measureAt(slow, "in", false, false);
    start(p);
    // Every collection closes a window; watch windows until enough frames
    // have passed (early) or one has samples (late).
    ASSERT_TRUE(pumpUntil([&] {
      Json s = p.collectStats();
      const Json& latency = s["points"]["out"]["arrivalLatencyMs"];
      // Silence proves nothing until buffers have flowed, so each window is checked for null until
      // ten frames have passed.
      if (!c.expectSamples) {
        EXPECT_TRUE(latency.is_null()) << latency;
        return s["points"]["in"]["frames"].get<uint64_t>() >= 10;
      }
      // A window that closed before a late buffer arrived has no samples; the next poll looks at a
      // new one.
      if (latency.is_null()) return false;
      EXPECT_GE(latency["avg"].get<double>(), 20.0);
      EXPECT_GE(latency["max"].get<double>(), latency["avg"].get<double>());
      EXPECT_TRUE(isRoundedTo(latency["avg"].get<double>(), 10));
      EXPECT_TRUE(isRoundedTo(latency["max"].get<double>(), 10));
      return true;
    }));
    p.stop("done");
  }
}

TEST_F(ManagedPipelineStatsTest, ArrivalLatencyUsesRunningTimeAfterASeek) {
  // After a seek to 10 s the buffers carry times from 10 s while running
  // time restarts at 0; comparing the raw buffer time would find every buffer
  // 10 s early and never report latency. At 100 fps behind a 20 ms sleep the
  // buffers arrive late.
  ManagedPipeline p("seek", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  GstElement* filter = capsFilter(p, "filter", "video/x-raw,width=32,height=24,framerate=100/1");
  GstElement* slow = mustAdd(p, "identity", "slow");
  // Each buffer covers 10 ms but costs at least 20 ms, so the stream falls about 10 ms further
  // behind with every buffer: some 100 ms after ten.
  g_object_set(slow, "sleep-time", 20000u, nullptr);
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  g_object_set(sink, "sync", FALSE, nullptr);
  linkAll(p, {src, filter, slow, sink});
  p.measureAt(sink, "out", true, false);
  p.measureAt(slow, "in", false, false);
  PipelineError error;
  // Starts into PAUSED, so that the seek is done before the clock runs.
  ASSERT_TRUE(p.start(error, true));
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PAUSED; }));
  ASSERT_TRUE(gst_element_seek_simple(p.pipeline, GST_FORMAT_TIME,
                                      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH |
                                                                GST_SEEK_FLAG_ACCURATE),
                                      10 * GST_SECOND));
  // A flushing seek completes asynchronously. Waiting for the new preroll ensures that the
  // collection below comes after the old buffers are gone.
  ASSERT_EQ(gst_element_get_state(p.pipeline, nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);
  p.collectStats();  // drops any sample from before the seek
  gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
  ASSERT_TRUE(pumpUntil([&] {
    const Json latency = p.collectStats()["points"]["out"]["arrivalLatencyMs"];
    if (latency.is_null()) return false;
    // The limit lies between the small real delay and the 10 s of the seek, so a latency that is
    // off by the seek position fails.
    EXPECT_LT(latency["avg"].get<double>(), 5000.0);
    return true;
  }));
  p.stop("done");
}

TEST_F(ManagedPipelineStatsTest, DropsSumQueueOverrunsAndDroppedCountsByName) {
  ManagedPipeline p("drops", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* filter = capsFilter(p, "filter", "video/x-raw,width=32,height=24,framerate=100/1");
  GstElement* queue = mustAdd(p, "queue", "leaky");
  // Zero turns off the byte and time limits, so one waiting buffer fills the queue. Frames come
  // every 10 ms and leave every 50 ms, which makes overruns frequent.
  g_object_set(queue, "leaky", 2 /* downstream */, "max-size-buffers", 1u, "max-size-bytes", 0u,
               "max-size-time", guint64{0}, nullptr);
  GstElement* slow = mustAdd(p, "identity", "slow");
  g_object_set(slow, "sleep-time", 50000u, nullptr);
  GstElement* sink = mustAdd(p, "tolvanstallsink", "sink");
  // What is counted is a property called "dropped", so an element that has one can take the place
  // of an appsrc here.
  g_object_set(sink, "dropped", guint64{5}, nullptr);
  linkAll(p, {src, filter, queue, slow, sink});
  // Registrations under one name add up, even for the same queue: each overrun adds two to "twice"
  // and one to "once".
  p.countQueueDrops(queue, "twice");
  p.countQueueDrops(queue, "twice");
  p.countQueueDrops(queue, "once");
  p.countAppsrcDrops(sink, "sink");
  p.countAppsrcDrops(slow, "none");  // no "dropped" property: not counted
  start(p);
  ASSERT_TRUE(pumpUntil([&] { return p.collectStats()["drops"]["once"].get<uint64_t>() >= 3; }));
  p.stop("done");  // no more overruns from here on
  const Json drops = p.collectStats()["drops"];
  EXPECT_EQ(drops["twice"].get<uint64_t>(), 2 * drops["once"].get<uint64_t>());
  // At least two collections have been made by now and the value is still 5: the property is read
  // as a running total, not added again each time.
  EXPECT_EQ(drops["sink"], 5);
  EXPECT_FALSE(drops.contains("none"));
  EXPECT_EQ(drops.size(), 3u);
}

// Elements that come and go under one name (an input's appsrc on every
// reopen, an audio source's queue into a mix that stays) are let go when
// uncounted, and what they dropped stays counted.
TEST_F(ManagedPipelineStatsTest, UncountedElementsAreLetGoAndTheirDropsStayInTheTotal) {
  ManagedPipeline p("uncount", "test", {});
  // Follows the first element without keeping it alive, and reads null once the element has been
  // freed.
  GWeakRef first;
  g_weak_ref_init(&first, nullptr);
  std::map<std::string, uint64_t> seen;
  // Collects and checks that the total for this name has not fallen since the last call; a name
  // not seen before starts from zero.
  auto total = [&p, &seen](const std::string& name) {
    const uint64_t now = p.collectStats()["drops"][name].get<uint64_t>();
    EXPECT_GE(now, seen[name]) << name << ": drops never go down";
    seen[name] = now;
    return now;
  };
  for (uint64_t round = 0; round < 4; ++round) {
    const std::string r = std::to_string(round);
    GstElement* sink = mustAdd(p, "tolvanstallsink", ("sink-" + r).c_str());
    if (round == 0) g_weak_ref_set(&first, sink);
    p.countAppsrcDrops(sink, "input:a");
    g_object_set(sink, "dropped", guint64{2}, nullptr);
    // Every finished round leaves 5 behind and the current element shows 2, so the third round,
    // number 2, reads 12 here and 15 once its element is gone.
    EXPECT_EQ(total("input:a"), 5 * round + 2);
    // Nothing is collected between this change and the uncounting, so uncounting has to read the
    // final value itself; otherwise the total would stay at the earlier 2 for this round.
    g_object_set(sink, "dropped", guint64{5}, nullptr);
    p.uncountAppsrcDrops(sink);
    p.uncountAppsrcDrops(sink);  // a second time changes nothing
    gst_bin_remove(GST_BIN(p.pipeline), sink);
    EXPECT_EQ(total("input:a"), 5 * (round + 1)) << "its last count stays";

    GstElement* queue = mustAdd(p, "queue", ("queue-" + r).c_str());
    p.countQueueDrops(queue, "source:t");
    // The queue never runs. Emitting the signal by hand calls the handlers before returning, so
    // exactly three overruns are counted by the next line.
    for (int i = 0; i < 3; ++i) g_signal_emit_by_name(queue, "overrun");
    EXPECT_EQ(total("source:t"), 3 * round + 3);
    p.uncountQueueDrops(queue);
    p.uncountQueueDrops(queue);
    g_signal_emit_by_name(queue, "overrun");  // counted no longer
    gst_bin_remove(GST_BIN(p.pipeline), queue);
    // A handler still connected would make this one higher, because of the fourth signal.
    EXPECT_EQ(total("source:t"), 3 * (round + 1)) << "its last count stays";
  }
  // Getting the weak reference returns a strong one if the object still lives, which is why it is
  // released below.
  GObject* still = static_cast<GObject*>(g_weak_ref_get(&first));
  EXPECT_EQ(still, nullptr) << "the pipeline no longer holds the first element";
  if (still) g_object_unref(still);
  g_weak_ref_clear(&first);
}

TEST_F(ManagedPipelineStatsTest, QosMessagesKeepTheLargestDroppedCount) {
  CallbackRecorder rec;
  ManagedPipeline p("qos", "test", rec.callbacks());
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* proc = mustAdd(p, "identity", "proc");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  linkAll(p, {src, proc, sink});
  p.measureAt(sink, "out", false, false);
  p.measureAt(proc, "in", false, false);
  start(p);
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PLAYING; }));

  // The steps run in order against one pipeline, so each expectation includes what earlier ones
  // left. The sink goes 7, 3, 9 and is kept as 7, 7, 9. A count not given in buffers is ignored,
  // and the source's 2 gets its own entry without touching the "out" point.
  const struct {
    GstElement* from;
    GstFormat format;
    guint64 dropped;
    Json qos;  // expected "qos" afterwards; null: absent
    uint64_t outDropped;
  } steps[] = {
      {sink, GST_FORMAT_BUFFERS, 0, nullptr, 0},
      {sink, GST_FORMAT_BUFFERS, 7, Json{{"sink", 7}}, 7},
      {sink, GST_FORMAT_BUFFERS, 3, Json{{"sink", 7}}, 7},
      {sink, GST_FORMAT_TIME, 20, Json{{"sink", 7}}, 7},
      {src, GST_FORMAT_BUFFERS, 2, Json{{"sink", 7}, {"src", 2}}, 7},
      {sink, GST_FORMAT_BUFFERS, 9, Json{{"sink", 9}, {"src", 2}}, 9},
  };
  int posted = 0;
  int handled = 0;
  p.setBusObserver([&](GstMessage* m) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_QOS) ++handled;
  });
  for (const auto& step : steps) {
    GstMessage* m = gst_message_new_qos(GST_OBJECT(step.from), TRUE, 0, 0, 0, 0);
    // The 100 is the processed count and the last argument the dropped one. Posting hands the
    // message over, so it is not released here.
    gst_message_set_qos_stats(m, step.format, 100, step.dropped);
    gst_element_post_message(step.from, m);
    ++posted;
    // The observer runs first in the same dispatch that handles the message.
    ASSERT_TRUE(pumpUntil([&] { return handled == posted; }));
    Json s = p.collectStats();
    if (step.qos.is_null()) {
      EXPECT_FALSE(s.contains("qos")) << s;
    } else {
      EXPECT_EQ(s["qos"], step.qos);
    }
    // The top level repeats the first point, whose element is the sink, so it follows the sink's
    // count. No message is posted for "proc", so "in" stays at zero.
    EXPECT_EQ(s["droppedFrames"], step.outDropped);
    EXPECT_EQ(s["points"]["in"]["droppedFrames"], 0);
  }

  // An element taken out of the pipeline leaves the record.
  GstElement* gone = mustAdd(p, "identity", "gone");
  GstMessage* m = gst_message_new_qos(GST_OBJECT(gone), TRUE, 0, 0, 0, 0);
  gst_message_set_qos_stats(m, GST_FORMAT_BUFFERS, 100, 4);
  gst_element_post_message(gone, m);
  // This message is not added to posted, hence the one more.
  ASSERT_TRUE(pumpUntil([&] { return handled == posted + 1; }));
  EXPECT_EQ(p.collectStats()["qos"], (Json{{"sink", 9}, {"src", 2}, {"gone", 4}}));
  gst_bin_remove(GST_BIN(p.pipeline), gone);
  EXPECT_EQ(p.collectStats()["qos"], (Json{{"sink", 9}, {"src", 2}}));
}

TEST_F(ManagedPipelineStatsTest, ALateLiveSinkReportsItsQosDrops) {
  // The source makes 30 frames a second, the identity lets 16 through: the
  // syncing sink drops late frames and says so in QoS messages.
  ManagedPipeline p("late", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* filter = capsFilter(p, "filter", "video/x-raw,width=32,height=24,framerate=30/1");
  GstElement* slow = mustAdd(p, "identity", "slow");
  // 60 ms for each frame against the 33 ms between frames: the branch can never catch up.
  g_object_set(slow, "sleep-time", 60000u, nullptr);
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  // The lateness limit is in nanoseconds, so a frame may be at most 1 ms late before the sink
  // drops it.
  g_object_set(sink, "sync", TRUE, "qos", TRUE, "max-lateness", gint64{1000000}, nullptr);
  linkAll(p, {src, filter, slow, sink});
  p.measureAt(sink, "out", false, false);
  start(p);
  ASSERT_TRUE(pumpUntil([&] {
    Json s = p.collectStats();
    return s.contains("qos") && s["droppedFrames"].get<uint64_t>() > 0;
  }));
  Json s = p.collectStats();
  EXPECT_GE(s["qos"]["sink"].get<uint64_t>(), s["droppedFrames"].get<uint64_t>());
  EXPECT_EQ(s["qos"].size(), 1u);
}

TEST_F(ManagedPipelineStatsTest, PipelineLatencyOnlyWhilePlayingLive) {
  const struct {
    const char* what;
    bool live;
    bool pause;
    bool expected;
  } cases[] = {
      {"live playing", true, false, true},
      {"not live", false, false, false},
      {"live paused", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagedPipeline p("latency-query", "test", {});
    GstElement* src = mustAdd(p, "videotestsrc", "src");
    g_object_set(src, "is-live", c.live ? TRUE : FALSE, nullptr);
    GstElement* filter = capsFilter(p, "filter", "video/x-raw,width=32,height=24,framerate=30/1");
    GstElement* sink = mustAdd(p, "fakesink", "sink");
    // GStreamer calls a pipeline live when its sink syncs to the clock;
    // without the sink's own allowance the latency is the source's alone.
    g_object_set(sink, "sync", c.live ? TRUE : FALSE, "processing-deadline", guint64{0}, nullptr);
    linkAll(p, {src, filter, sink});
    p.measureAt(sink, "out", false, false);
    start(p);
    // The sink answers latency queries once data has reached it.
    ASSERT_TRUE(pumpUntil([&] {
      return p.state == PipelineState::PLAYING && framesAt(p, "out") >= 2;
    }));
    if (c.pause) {
      // Set on the GStreamer pipeline directly; p.state follows later, so the test waits for it
      // before collecting.
      gst_element_set_state(p.pipeline, GST_STATE_PAUSED);
      ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PAUSED; }));
    }
    Json s = p.collectStats();
    // One frame at 30 fps is 33.333 ms, reported with one decimal as 33.3. In the other cases the
    // key is left out rather than set to zero or null.
    if (c.expected) {
      // A live test source at 30 fps has one frame of latency.
      EXPECT_DOUBLE_EQ(s["pipelineLatencyMs"].get<double>(), 33.3);
    } else {
      EXPECT_FALSE(s.contains("pipelineLatencyMs"));
    }
  }
}

TEST_F(ManagedPipelineStatsTest, PlayingTimeKeepsCountingThroughPauses) {
  ManagedPipeline p("playing-time", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  linkAll(p, {src, sink});
  EXPECT_EQ(p.collectStats()["playingMs"], 0);
  start(p);
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PLAYING; }));
  gst_element_set_state(p.pipeline, GST_STATE_PAUSED);
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PAUSED; }));
  const int64_t paused = p.collectStats()["playingMs"].get<int64_t>();
  // The pipeline is still paused during this wait, so it ends only if the time keeps growing; a
  // counter that stopped with the pause would run into the timeout.
  ASSERT_TRUE(pumpUntil([&] { return p.collectStats()["playingMs"].get<int64_t>() > paused; }));
  gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PLAYING; }));
  // Also shows that going back to PLAYING does not restart the count from zero.
  EXPECT_GT(p.collectStats()["playingMs"].get<int64_t>(), paused);
}

TEST_F(ManagedPipelineStatsTest, EachTickReportsTheExtendedRecordAndKeepsIt) {
  CallbackRecorder rec;
  ManagedPipeline p("ticks", "test", rec.callbacks());
  std::vector<double> seconds;
  // Numbers the records by writing how often the extender has been called, so a record can be
  // matched to the call that produced it.
  p.setStatsExtender([&](Json& record, double s) {
    seconds.push_back(s);
    record["extra"] = static_cast<int>(seconds.size());
  });
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  linkAll(p, {src, sink});
  p.measureAt(sink, "out", false, false);
  start(p);
  ASSERT_TRUE(pumpUntil([&] { return rec.stats.size() >= 2; }));
  EXPECT_EQ(rec.stats.back()["pipelineId"], "ticks");
  // The newest reported record carries the number of the latest call, so no extended record has
  // been made since without being reported.
  EXPECT_EQ(rec.stats.back()["extra"], static_cast<int>(seconds.size()));
  EXPECT_GT(rec.stats.back()["frames"].get<uint64_t>(), 0u);
  EXPECT_EQ(p.describe()["stats"], rec.stats.back());
  for (double s : seconds) EXPECT_GT(s, 0.0);

  // The final collection of a stop is kept but not reported.
  const size_t reported = rec.stats.size();
  p.stop("done");
  EXPECT_EQ(rec.stats.size(), reported);
  // The kept record still matches the extender's latest call, although the stop passed nothing to
  // the callback.
  EXPECT_EQ(p.describe()["stats"]["extra"], static_cast<int>(seconds.size()));
  EXPECT_EQ(p.describe()["state"], "stopped");
}

}  // namespace
}  // namespace tolvan
