// The network receiver in-process on the main loop, its time driven by a
// test clock: probes on a small pipeline standing for the SRT head, the SRT
// source's signals emitted on a real `srtsrc`, and its statistics.
#include "network/NetworkReceiver.h"

#include <gio/gio.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/TimingSei.h"
#include "support/GstTest.h"
#include "support/MainLoopPump.h"
#include "support/ScriptedSrtSource.h"
#include "support/StderrCapture.h"
#include "support/UnmappableMemory.h"

namespace tolvan {
namespace {

using network::FrameTiming;

// Feeds the receiver made-up frames, source signals and clock steps, then checks its statistics
// record, its callbacks and its log lines. ProbeRig sends access units through a small pipeline,
// and its own hooks between the receiver's probes move the test clock, so each stage takes a known
// time. SourceRig adds an SRT source whose signals are emitted by hand. Tests wait for their
// frames to finish before they read figures or move the clock. Those that expect an event tick the
// receiver first, except for dropped SRT packets, where reading the record makes the request.
constexpr GstClockTime kStart = 10 * GST_SECOND;
constexpr GstClockTime kMs = GST_MSECOND;

NetworkConfig namedConfig(const std::string& name = "cam 1") {
  NetworkConfig config;
  config.port = 9000;
  config.name = name;
  return config;
}

// What the receiver tells the input pipeline, in order.
struct EventLog {
  std::vector<std::string> keyframes;
  std::vector<bool> connected;
  int signalLost = 0;

  // The callbacks hold a pointer to this log, so it must stay in place for as long as the receiver
  // can call them.
  NetworkReceiver::Events events() {
    NetworkReceiver::Events out;
    out.onConnected = [this](bool present) { connected.push_back(present); };
    out.onSignalLost = [this] { ++signalLost; };
    out.onKeyframeRequest = [this](const std::string& reason) { keyframes.push_back(reason); };
    return out;
  }
};

// Returns a reference the caller must release. The element has to exist in the bin, as the
// lookup's result is used unchecked.
GstPad* staticPad(GstElement* bin, const char* element, const char* pad) {
  GstElement* found = gst_bin_get_by_name(GST_BIN(bin), element);
  GstPad* out = gst_element_get_static_pad(found, pad);
  gst_object_unref(found);
  return out;
}

// appsrc → identity "parse" → identity "decode" → identity "tee" → fakesink,
// with the receiver's probes where the SRT head has them: leaving the
// parser, leaving the decoder, leaving the chain. Between the probes the
// test clock moves on by `decodeStep` and `handoffStep`, and frames can be
// dropped or given another time before decoding, as a decoder would.
class ProbeRig {
 public:
  explicit ProbeRig(NetworkConfig config = namedConfig())
      : clock_(gst_test_clock_new_with_start_time(kStart)),
        receiver(std::make_shared<NetworkReceiver>(std::move(config), clock_)) {
    // The order of pads decides what is measured. A frame passes the parsed probe, then the hook
    // that adds decodeStep, the decoded probe, the hook that adds handoffStep, and the delivered
    // probe. So each step falls between exactly two of the receiver's probes.
    receiver->setEvents(log.events());
    pipeline_ = gst_parse_launch(
        "appsrc name=src format=time ! identity name=parse ! identity name=decode ! "
        "identity name=tee ! fakesink name=sink sync=false async=false",
        nullptr);
    withPad("parse", "src", [&](GstPad* pad) { receiver->watchParsed(pad); });
    withPad("decode", "sink", [&](GstPad* pad) { addHook(pad, &ProbeRig::beforeDecode); });
    withPad("decode", "src", [&](GstPad* pad) { receiver->watchDecoded(pad); });
    withPad("tee", "sink", [&](GstPad* pad) { addHook(pad, &ProbeRig::beforeDelivery); });
    withPad("tee", "src", [&](GstPad* pad) { receiver->watchDelivered(pad); });
    withPad("sink", "sink", [&](GstPad* pad) { addHook(pad, &ProbeRig::atSink); });
    // Started only after the probes are in place, so no frame can slip past them.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

  ~ProbeRig() {
    // Stops the streaming thread first, because the hooks use the clock, the mutex and the maps of
    // this object.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    gst_object_unref(clock_);
  }

  void setTime(GstClockTime time) { gst_test_clock_set_time(GST_TEST_CLOCK(clock_), time); }
  GstClockTime time() const { return gst_clock_get_time(clock_); }
  // Reads and then sets, which isn't one atomic step. That holds because the tests move the clock
  // only while no frame is under way.
  void advance(GstClockTime step) { setTime(time() + step); }

  // An access unit: the timing SEI when given, then a slice; or one that
  // cannot be mapped.
  void push(GstClockTime pts, std::optional<FrameTiming> timing, bool mappable = true) {
    std::vector<uint8_t> bytes;
    if (timing) bytes = network::buildTimingSeiNal(*timing);
    bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0x7F});
    GstBuffer* buffer = mappable ? gst_buffer_new_memdup(bytes.data(), bytes.size())
                                 : test::newUnmappableBuffer(bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    GstFlowReturn result = GST_FLOW_OK;
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    g_signal_emit_by_name(src, "push-buffer", buffer, &result);
    gst_object_unref(src);
    // The "push-buffer" signal doesn't take over the caller's reference, unlike the C function of
    // appsrc. While appsrc still holds its own, the buffer is shared.
    gst_buffer_unref(buffer);
    ++pushed_;
  }

  // Every pushed frame reached the sink or was dropped on the way.
  void waitForFrames() {
    // Dropped frames count as finished too, or a test that drops one would wait in vain. A failed
    // ASSERT leaves only this helper, and the test body goes on.
    ASSERT_TRUE(test::pumpUntil([&] { return finished_.load() == pushed_; }))
        << finished_.load() << " of " << pushed_;
  }

  void pushAndWait(GstClockTime pts, std::optional<FrameTiming> timing, bool mappable = true) {
    push(pts, timing, mappable);
    waitForFrames();
  }

  // Reading has an effect: it empties the timing series and starts the next SRT difference. A test
  // that needs several figures therefore takes one record and looks into that.
  Json stats() {
    Json record = Json::object();
    receiver->addStats(record);
    return record;
  }

  // Set before pushing the frames they concern.
  void dropBeforeDecode(GstClockTime pts) {
    // The sets are read on the streaming thread in beforeDecode, hence the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    dropBeforeDecode_.insert(pts);
  }
  void retimeBeforeDecode(GstClockTime from, GstClockTime to) {
    std::lock_guard<std::mutex> lock(mutex_);
    retime_[from] = to;
  }

 private:
  using Hook = GstPadProbeReturn (ProbeRig::*)(GstPadProbeInfo* info);

  template <typename F>
  void withPad(const char* element, const char* name, F use) {
    // The pad is borrowed for the call only; whoever wants it longer must take a reference.
    GstPad* pad = staticPad(pipeline_, element, name);
    use(pad);
    gst_object_unref(pad);
  }

  void addHook(GstPad* pad, Hook hook) {
    // A C callback has room for one pointer, so the rig and the hook travel together. The probe
    // owns this object and deletes it when the probe is removed.
    struct Bound {
      ProbeRig* rig;
      Hook hook;
    };
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* bound = static_cast<Bound*>(data);
          return (bound->rig->*bound->hook)(info);
        },
        new Bound{this, hook}, [](gpointer data) { delete static_cast<Bound*>(data); });
  }

  // Looks frames up by the time stamp they were pushed with. A drop wins over a new time, and a
  // dropped frame doesn't move the clock. The receiver's parsed probe has already seen the frame
  // by now, so its record stays behind.
  GstPadProbeReturn beforeDecode(GstPadProbeInfo* info) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropBeforeDecode_.count(GST_BUFFER_PTS(buffer)) > 0) {
      ++finished_;
      return GST_PAD_PROBE_DROP;
    }
    const auto retimed = retime_.find(GST_BUFFER_PTS(buffer));
    if (retimed != retime_.end()) {
      // The buffer may be shared, and then this returns a copy and gives up the old reference. The
      // probe info must therefore get the new pointer, or the pipeline would go on with a buffer
      // it no longer owns.
      buffer = gst_buffer_make_writable(buffer);
      GST_BUFFER_PTS(buffer) = retimed->second;
      GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    advance(decodeStep.load());
    return GST_PAD_PROBE_OK;
  }

  GstPadProbeReturn beforeDelivery(GstPadProbeInfo*) {
    advance(handoffStep.load());
    return GST_PAD_PROBE_OK;
  }

  // Sits after the delivered probe, so once the counts agree the receiver has finished with the
  // frames.
  GstPadProbeReturn atSink(GstPadProbeInfo*) {
    ++finished_;
    return GST_PAD_PROBE_OK;
  }

  GstClock* clock_;  // before the receiver, which reads time from it

 public:
  std::shared_ptr<NetworkReceiver> receiver;
  EventLog log;
  // Atomic because a test may change it while the streaming thread reads it. With the defaults a
  // frame shows 4 ms of decoding and 3 ms of handoff.
  std::atomic<GstClockTime> decodeStep{4 * kMs};
  std::atomic<GstClockTime> handoffStep{3 * kMs};

 private:
  GstElement* pipeline_ = nullptr;
  std::mutex mutex_;
  std::set<GstClockTime> dropBeforeDecode_;
  std::map<GstClockTime, GstClockTime> retime_;
  std::atomic<uint64_t> finished_{0};
  uint64_t pushed_ = 0;
};

// The expected summary of n equal samples, where average, 95th percentile and maximum are the
// same.
Json summary(double value, int n) {
  return {{"avg", value}, {"p95", value}, {"max", value}, {"n", n}};
}

class NetworkReceiverTest : public test::GstTest {};

// ---- probes ------------------------------------------------------------------------------

TEST_F(NetworkReceiverTest, TimesEachStageOfAFrame) {
  // The offset and the sender's times come from outside: one near the end
  // of the 64-bit range must not overflow what is measured.
  const int64_t offsets[] = {2 * static_cast<int64_t>(GST_SECOND),
                             std::numeric_limits<int64_t>::min() + static_cast<int64_t>(GST_SECOND)};
  for (const int64_t offset : offsets) {
    SCOPED_TRACE(offset);
    NetworkConfig config = namedConfig();
    config.clockOffsetNs = offset;
    ProbeRig rig(config);
    for (int i = 0; i < 5; ++i) {
      // The clock moves on by 4 + 3 = 7 ms during each frame, and a test clock can't go back, so
      // arrivals 40 ms apart are always ahead of it.
      const GstClockTime arrival = kStart + static_cast<GstClockTime>(i) * 40 * kMs;
      rig.setTime(arrival);
      // Sent 7 ms before it arrived, captured 10 ms before that, on a clock
      // `offset` behind the engine's.
      const __int128 sent = static_cast<__int128>(arrival) - offset - 7 * static_cast<int64_t>(kMs);
      // With the 2 s offset the first frame arrives at 10 s, was sent at 7.993 s and captured at
      // 7.983 s on the sender's clock. With the offset near the lower limit the sent time lies
      // above the signed 64-bit range but still fits the unsigned one, which is why it is worked
      // out in 128 bits.
      const FrameTiming timing{static_cast<uint32_t>(i), static_cast<uint64_t>(sent - 10 * kMs),
                               static_cast<uint64_t>(sent)};
      rig.pushAndWait(static_cast<GstClockTime>(i) * 33 * kMs, timing);
    }
    const Json timing = rig.stats()["timing"];
    EXPECT_EQ(timing["encodeMs"], summary(10, 5));
    EXPECT_EQ(timing["transportMs"], summary(7, 5));
    EXPECT_EQ(timing["decodeMs"], summary(4, 5));
    EXPECT_EQ(timing["handoffMs"], summary(3, 5));
    // 10 to encode, 7 on the way, 4 to decode and 3 to hand off make 24.
    EXPECT_EQ(timing["totalMs"], summary(24, 5));
  }
}

TEST_F(NetworkReceiverTest, FramesWithoutTimingAreStillDecodedAndDelivered) {
  ProbeRig rig;
  rig.pushAndWait(0, FrameTiming{1, 0, 0});
  rig.pushAndWait(33 * kMs, std::nullopt);                      // no SEI
  rig.pushAndWait(66 * kMs, FrameTiming{3, 0, 0}, false);        // cannot be mapped
  rig.pushAndWait(GST_CLOCK_TIME_NONE, FrameTiming{4, 0, 0});   // no time: no record
  const Json record = rig.stats();
  // The second and third frames have no readable timing. The first and fourth give encode and
  // transport samples, which need only the SEI. Decode and handoff need a record found by time
  // stamp, so the first three count there. The total needs both, which leaves the first frame
  // alone.
  EXPECT_EQ(record["network"]["framesWithoutTiming"], 2);
  EXPECT_EQ(record["network"]["framesDecoded"], 4);
  EXPECT_EQ(record["timing"]["encodeMs"]["n"], 2);
  EXPECT_EQ(record["timing"]["transportMs"]["n"], 2);
  EXPECT_EQ(record["timing"]["decodeMs"]["n"], 3);
  EXPECT_EQ(record["timing"]["handoffMs"]["n"], 3);
  EXPECT_EQ(record["timing"]["totalMs"]["n"], 1);
}

TEST_F(NetworkReceiverTest, DeliveryDropsTheRecordsOfFramesLostOnTheWay) {
  ProbeRig rig;
  rig.dropBeforeDecode(0);
  // The parsed probe has made a record for time 0, but the frame goes no further. Delivering the
  // next frame, which is later, clears it.
  rig.pushAndWait(0, FrameTiming{1, 0, 0});
  rig.pushAndWait(33 * kMs, FrameTiming{2, 0, 0});
  // A frame the decoder gives the lost frame's time finds no record left.
  rig.retimeBeforeDecode(66 * kMs, 0);
  rig.pushAndWait(66 * kMs, FrameTiming{3, 0, 0});
  const Json timing = rig.stats()["timing"];
  // The one sample comes from the second frame. The third arrives at the decoder with time 0, for
  // which there is no record, and its own record at 66 ms isn't matched.
  EXPECT_EQ(timing["decodeMs"]["n"], 1);
  EXPECT_EQ(timing["handoffMs"]["n"], 1);
  EXPECT_EQ(timing["totalMs"]["n"], 1);
}

TEST_F(NetworkReceiverTest, HoldsAtMost120FrameRecords) {
  ProbeRig rig;
  // 130 frames that never reach the decoder: the newest 120 are kept.
  for (GstClockTime i = 1; i <= 130; ++i) {
    // Dropped before the decoder, so the records pile up as nothing is delivered that would clear
    // them.
    rig.dropBeforeDecode(i * kMs);
    rig.push(i * kMs, FrameTiming{static_cast<uint32_t>(i), 0, 0});
  }
  rig.waitForFrames();
  // Each probe appends its own record first, pushing out one more.
  rig.retimeBeforeDecode(1000 * kMs, 11 * kMs);  // pushed out: nothing to match
  // Records 11 to 130 are held at this point. The frame's own record at 1000 makes one too many
  // and pushes out 11, the very time it is then given.
  rig.pushAndWait(1000 * kMs, std::nullopt);
  rig.retimeBeforeDecode(1001 * kMs, 13 * kMs);  // the oldest still held
  // This one's record pushes out 12, so 13 is now the oldest and is matched. That gives the single
  // sample expected below.
  rig.pushAndWait(1001 * kMs, std::nullopt);
  const Json timing = rig.stats()["timing"];
  EXPECT_EQ(timing["decodeMs"]["n"], 1);
  EXPECT_EQ(timing["handoffMs"]["n"], 1);
}

TEST_F(NetworkReceiverTest, SeriesHoldAtMost4096SamplesAndEmptyWithEachRecord) {
  ProbeRig rig;
  // Four frames more than a series holds. The pipeline has no queue between its elements, so a
  // frame runs through to the sink before the next one leaves appsrc, and pushing ahead doesn't
  // hit the limit on frame records.
  for (uint32_t i = 0; i < 4100; ++i) rig.push(i * kMs, FrameTiming{i, 0, 0});
  rig.waitForFrames();
  const Json full = rig.stats()["timing"];
  for (const char* series : {"encodeMs", "transportMs", "decodeMs", "handoffMs", "totalMs"}) {
    EXPECT_EQ(full[series]["n"], 4096) << series;
  }
  // An empty series is null rather than a summary of zeros, and the first reading has emptied all
  // five.
  const Json next = rig.stats()["timing"];
  EXPECT_EQ(next, (Json{{"encodeMs", nullptr},
                        {"transportMs", nullptr},
                        {"decodeMs", nullptr},
                        {"handoffMs", nullptr},
                        {"totalMs", nullptr}}));
}

// ---- gaps ----------------------------------------------------------------------------------

TEST_F(NetworkReceiverTest, CountsLostFramesFromTheSequence) {
  // The frames lost are the step between two sequence numbers less one, taken in 32 bits: from 7
  // to 10 it is 2, and from 0xFFFFFFFE to 1 it is 3 - 1 = 2 across the wrap. A step of 100000 or
  // more counts as a restart with nothing lost, so 100006 - 7 = 99999 is the last that is a gap.
  // Going back from 7 to 3 wraps to a huge step and falls under the same rule.
  struct Case {
    std::vector<uint32_t> sequences;
    int gaps;
    int requests;
  };
  const Case cases[] = {
      {{7, 10}, 2, 1},
      {{7, 8}, 0, 0},
      {{7, 200000}, 0, 0},
      {{7, 3}, 0, 0},                  // the sender restarted
      {{7, 100007}, 0, 0},             // a jump of 100000 is a restart too
      {{7, 100006}, 99998, 1},
      {{0xFFFFFFFE, 1}, 2, 1},         // across the wrap
      {{0xFFFFFFFF, 0}, 0, 0},
      {{7, 9, 12}, 3, 1},              // one request per tick
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sequences));
    ProbeRig rig;
    GstClockTime pts = 0;
    for (const uint32_t sequence : c.sequences) rig.pushAndWait(pts += kMs, FrameTiming{sequence, 0, 0});
    // Ticked once after all the frames, so two gaps, as in 7, 9, 12, end in one request although 1
    // + 2 = 3 frames are counted.
    rig.receiver->tick();
    EXPECT_EQ(rig.stats()["network"]["sequenceGaps"], c.gaps);
    EXPECT_EQ(rig.log.keyframes, std::vector<std::string>(c.requests, "gap"));
  }
}

TEST_F(NetworkReceiverTest, AQueueOverrunAsksForAKeyframe) {
  ProbeRig rig;
  // A new element starts with a floating reference; sinking it makes the test the owner, who
  // releases it at the end. The queue never runs, as only its signal is needed.
  auto* queue = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("queue", "net-queue")));
  rig.receiver->watchOverrun(queue);
  g_signal_emit_by_name(queue, "overrun");
  rig.receiver->tick();
  // An overrun asks with the same reason as a gap in the sequence.
  EXPECT_EQ(rig.log.keyframes, std::vector<std::string>{"gap"});
  EXPECT_EQ(rig.stats()["network"]["overruns"], 1);
  gst_object_unref(queue);
}

// ---- connections and tick ------------------------------------------------------------------

// A real SRT source, never started: the test emits its signals.
class SourceRig : public ProbeRig {
 public:
  explicit SourceRig(NetworkConfig config = namedConfig()) : ProbeRig(std::move(config)) {
    // Stays null where the SRT plug-in isn't installed, so a test has to pass REQUIRE_SRT before
    // it emits a signal. The source isn't part of the pipeline, and the rig holds its own
    // reference.
    source = gst_element_factory_make("srtsrc", "src");
    if (source == nullptr) return;
    gst_object_ref_sink(source);
    receiver->attachSource(source);
  }
  ~SourceRig() {
    // Runs before the base class's destructor, so the source is let go while the receiver and the
    // pipeline are still there.
    if (source) gst_object_unref(source);
  }

  void callerAdded(const char* host = "10.0.0.5", guint16 port = 4000) {
    GSocketAddress* address = g_inet_socket_address_new_from_string(host, port);
    g_signal_emit_by_name(source, "caller-added", 3, address);
    g_object_unref(address);
  }
  // Names the default caller, whichever one was added last.
  void callerRemoved() {
    GSocketAddress* address = g_inet_socket_address_new_from_string("10.0.0.5", 4000);
    g_signal_emit_by_name(source, "caller-removed", 3, address);
    g_object_unref(address);
  }

  GstElement* source = nullptr;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define REQUIRE_SRT(rig) \
  if ((rig).source == nullptr) GTEST_SKIP() << "no srtsrc"

// Keeps the order of the log and takes only messages that begin with the prefix. A line without a
// message counts as empty text.
std::vector<std::string> messages(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const Json& line : test::jsonLines(text)) {
    const std::string message = line.value("message", "");
    if (message.rfind(prefix, 0) == 0) out.push_back(message);
  }
  return out;
}

TEST_F(NetworkReceiverTest, ConnectionsAreLoggedAndAskForOneKeyframeEach500Ms) {
  // Set up before the rig, so that nothing the receiver logs is missed.
  test::StderrCapture captured;
  SourceRig rig;
  REQUIRE_SRT(rig);
  rig.callerAdded();
  rig.receiver->tick();
  EXPECT_EQ(rig.log.keyframes, std::vector<std::string>{"connected"});
  // 499 ms after the first request is still too soon, and 499 + 1 = 500 ms is enough, so the limit
  // itself already allows the next one.
  rig.advance(499 * kMs);
  rig.callerAdded("10.0.0.6", 4001);
  rig.receiver->tick();
  EXPECT_EQ(rig.log.keyframes.size(), 1u);  // within 500 ms of the first
  rig.advance(1 * kMs);
  rig.callerAdded("10.0.0.7", 4002);
  rig.receiver->tick();
  EXPECT_EQ(rig.log.keyframes, (std::vector<std::string>{"connected", "connected"}));
  rig.callerRemoved();
  rig.receiver->tick();

  const Json network = rig.stats()["network"];
  EXPECT_EQ(network["connections"], 3);
  // Three callers came and one left, so the input still counts as connected. The peer remains the
  // caller that connected last.
  EXPECT_EQ(network["connected"], true);
  EXPECT_EQ(network["peer"], "10.0.0.7:4002");
  EXPECT_EQ(messages(captured.text(), "Network input "),
            (std::vector<std::string>{"Network input cam 1: sender connected from 10.0.0.5:4000",
                                      "Network input cam 1: sender connected from 10.0.0.6:4001",
                                      "Network input cam 1: sender connected from 10.0.0.7:4002",
                                      "Network input cam 1: the sender disconnected"}));
}

TEST_F(NetworkReceiverTest, ANewConnectionStartsItsFramesAfresh) {
  SourceRig rig;
  REQUIRE_SRT(rig);
  rig.dropBeforeDecode(kMs);
  // Leaves two traces behind: 7 as the last sequence number and a record at 1 ms that was never
  // decoded.
  rig.pushAndWait(kMs, FrameTiming{7, 0, 0});
  rig.callerAdded();
  // No gap across the connection, and the old frame's record is gone.
  rig.retimeBeforeDecode(2 * kMs, kMs);
  rig.pushAndWait(2 * kMs, FrameTiming{10, 0, 0});
  const Json record = rig.stats();
  // Without the fresh start, going from 7 to 10 would count two lost frames, and the frame moved
  // to 1 ms would match the old record and give a decode sample.
  EXPECT_EQ(record["network"]["sequenceGaps"], 0);
  EXPECT_TRUE(record["timing"]["decodeMs"].is_null());
}

TEST_F(NetworkReceiverTest, TheSignalFollowsDecodedFramesAndCallers) {
  SourceRig rig;  // signal loss after 1000 ms
  REQUIRE_SRT(rig);
  // With no decoding time a frame is decoded at the very time it was pushed, which the limits
  // below are counted from.
  rig.decodeStep = 0;
  rig.callerAdded();
  rig.receiver->tick();
  EXPECT_TRUE(rig.log.connected.empty());  // connected, but nothing decoded yet
  // Read before the push, because the handoff step moves the clock on by 3 ms after the decoder.
  const GstClockTime decoded = rig.time();
  rig.pushAndWait(kMs, std::nullopt);
  rig.receiver->tick();
  EXPECT_EQ(rig.log.connected, std::vector<bool>{true});
  // 999 ms after the last decoded frame the signal still holds, and at exactly 1000 ms it is gone.
  rig.setTime(decoded + 999 * kMs);
  rig.receiver->tick();
  EXPECT_EQ(rig.log.connected, std::vector<bool>{true});
  rig.setTime(decoded + 1000 * kMs);
  rig.receiver->tick();
  EXPECT_EQ(rig.log.connected, (std::vector<bool>{true, false}));

  // Frames again, then the only caller leaves.
  rig.pushAndWait(2 * kMs, std::nullopt);
  rig.receiver->tick();
  EXPECT_EQ(rig.log.connected, (std::vector<bool>{true, false, true}));
  // The last caller leaving ends the signal at the next tick, without waiting for the 1000 ms to
  // pass.
  rig.callerRemoved();
  rig.receiver->tick();
  EXPECT_EQ(rig.log.connected, (std::vector<bool>{true, false, true, false}));
}

// A listener that starts afresh after 2 s of silence.
NetworkConfig relisteningConfig() {
  // Without a name the log lines call the input by its port, which a test below checks.
  NetworkConfig config = namedConfig("");
  config.relistenMs = 2000;
  return config;
}

// A caller connects and one frame goes through; the time it arrived.
GstClockTime connectAndSendOne(SourceRig& rig) {
  // Makes the returned time also the time of decoding, as the clock moves only after the decoder.
  rig.decodeStep = 0;
  rig.callerAdded();
  rig.receiver->tick();
  const GstClockTime sent = rig.time();
  rig.pushAndWait(kMs, std::nullopt);
  return sent;
}

// How often the silence was reported once the clock reads `time`.
int signalLostAt(SourceRig& rig, GstClockTime time) {
  // Gives the running total, not the new reports. Calls must come with rising times, since the
  // test clock can't be set back.
  rig.setTime(time);
  rig.receiver->tick();
  return rig.log.signalLost;
}

TEST_F(NetworkReceiverTest, SilenceAfterAConnectionIsReportedOncePerConnection) {
  test::StderrCapture captured;
  SourceRig rig(relisteningConfig());
  REQUIRE_SRT(rig);
  const GstClockTime decoded = connectAndSendOne(rig);
  // Here the bound itself isn't enough: 2000 ms of silence reports nothing and 2001 ms does. The
  // later check at 7001 ms shows that it isn't repeated within the same connection.
  EXPECT_EQ(signalLostAt(rig, decoded + 2000 * kMs), 0);
  EXPECT_EQ(signalLostAt(rig, decoded + 2001 * kMs), 1);
  EXPECT_EQ(signalLostAt(rig, decoded + 7001 * kMs), 1);

  // A new connection arms it again.
  rig.callerAdded();
  const GstClockTime again = rig.time();
  rig.pushAndWait(2 * kMs, std::nullopt);
  rig.receiver->tick();
  EXPECT_EQ(rig.log.signalLost, 1);
  // 2100 ms after the new connection's frame is past the 2000 ms again, so the total goes from 1
  // to 2.
  EXPECT_EQ(signalLostAt(rig, again + 2100 * kMs), 2);
  EXPECT_EQ(messages(captured.text(), "Network input ").front(),
            "Network input on port 9000: sender connected from 10.0.0.5:4000");
}

// A camera that drops and calls again moments before the old connection's
// silence runs out must not be cut off before its first packet arrives.
TEST_F(NetworkReceiverTest, SilenceCountsFromTheNewestConnection) {
  SourceRig rig(relisteningConfig());
  REQUIRE_SRT(rig);
  const GstClockTime decoded = connectAndSendOne(rig);
  rig.callerRemoved();
  rig.setTime(decoded + 1900 * kMs);
  // The new caller comes 1900 ms into the old silence. At 2100 ms the old count alone would be
  // over the bound, but the new connection is only 200 ms old. Its own silence reaches 2000 ms at
  // 3900, which is still allowed, and is reported at 3901.
  rig.callerAdded("10.0.0.5", 4001);
  rig.receiver->tick();
  EXPECT_EQ(signalLostAt(rig, decoded + 2100 * kMs), 0);
  // The new caller says nothing either: its own silence counts.
  EXPECT_EQ(signalLostAt(rig, decoded + 3900 * kMs), 0);
  EXPECT_EQ(signalLostAt(rig, decoded + 3901 * kMs), 1);
}

// ---- statistics ----------------------------------------------------------------------------

TEST_F(NetworkReceiverTest, NetworkFiguresBeforeAnyCaller) {
  NetworkConfig config = namedConfig();
  config.latencyMs = 120;
  SourceRig rig(config);
  rig.receiver->countDecodeWarning();
  rig.receiver->countDecodeWarning();
  const Json record = rig.stats();
  // Compares the whole object, so an unexpected extra field fails as well. In particular no packet
  // figures may appear before a caller has come.
  EXPECT_EQ(record["network"], (Json{{"transport", "srt"},
                                     {"port", 9000},
                                     {"latencyMs", 120},
                                     {"connected", false},
                                     {"connections", 0},
                                     {"rejected", 0},
                                     {"framesDecoded", 0},
                                     {"sequenceGaps", 0},
                                     {"framesWithoutTiming", 0},
                                     {"decodeWarnings", 2},
                                     {"overruns", 0},
                                     {"peer", nullptr}}));
  for (const auto& [name, series] : record["timing"].items()) EXPECT_TRUE(series.is_null()) << name;
  // The loop above would also pass on an empty object, so the number of series is checked too.
  EXPECT_EQ(record["timing"].size(), 5u);
}

TEST_F(NetworkReceiverTest, SummariesOfASeries) {
  struct Case {
    std::vector<double> samples;
    Json expected;
  };
  std::vector<double> oneToTwenty;
  for (int i = 1; i <= 20; ++i) oneToTwenty.push_back(i);
  // The 95th percentile is a real sample, at the rank rounded up: 0.95 * 4 = 3.8 takes the fourth,
  // while 0.95 * 20 = 19 must not slip to the twentieth through rounding error. The second and
  // third cases differ only in order, so the samples need not come sorted. 1.25 shows the rounding
  // to one decimal.
  const Case cases[] = {
      {{}, nullptr},
      {{10, 20, 30, 40}, {{"avg", 25}, {"p95", 40}, {"max", 40}, {"n", 4}}},
      {{40, 10, 30, 20}, {{"avg", 25}, {"p95", 40}, {"max", 40}, {"n", 4}}},
      {{1.25}, {{"avg", 1.3}, {"p95", 1.3}, {"max", 1.3}, {"n", 1}}},
      // 95 % of 20 is exactly the 19th sample.
      {oneToTwenty, {{"avg", 10.5}, {"p95", 19}, {"max", 20}, {"n", 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    NetworkReceiver::Samples series;
    for (const double sample : c.samples) series.add(sample);
    EXPECT_EQ(series.summary(), c.expected);
    // Asking for the summary empties the series.
    EXPECT_EQ(series.size(), 0u);
  }
}

TEST_F(NetworkReceiverTest, SrtFiguresAreDeltasOfTheNewestCaller) {
  ProbeRig rig;
  GstElement* source = test::makeScriptedSrtSource("src");
  if (source == nullptr) GTEST_SKIP() << "no srtsrc";
  gst_object_ref_sink(source);
  rig.receiver->attachSource(source);
  // Replaces the source's figures with a fixed part plus the fields of one step. A counter the
  // step leaves out is expected as 0.
  const auto caller = [&](const std::string& fields) {
    test::setScriptedCallerStats(source,
                                 "application/x-srt-statistics, negotiated-latency-ms=(int)125, "
                                 "rtt-ms=(double)0.25, receive-rate-mbps=(double)1.234, "
                                 "bandwidth-mbps=(double)12.25, " +
                                     fields);
  };

  // No caller connected: no SRT figures.
  caller("packets-received=(gint64)100, packets-received-lost=(int)0");
  // The source already has figures, but they are left out as long as no caller was announced.
  EXPECT_FALSE(rig.stats()["network"].contains("packets"));

  GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", 5000);
  g_signal_emit_by_name(source, "caller-added", 1, address);
  g_object_unref(address);
  // Shares are taken of received plus lost packets since the last record. In the second step that
  // is 50 + 5 = 55, so 5 lost make 9.09 % and 11 sent again make 20 %. In the third the total
  // falls from 150 to 20, which marks a new caller, and 1 of 21 is 4.76 %. The fourth has only one
  // lost packet and nothing received, hence 100 %.
  struct Step {
    std::string fields;
    int packets;
    double lossPercent;
    double retransmitPercent;
    int dropped;
    Json totals;
    bool gapRequest;
  };
  const Step steps[] = {
      {"packets-received=(gint64)100, packets-received-lost=(int)0", 100, 0, 0, 0,
       {{"received", 100}, {"lost", 0}, {"retransmitted", 0}, {"dropped", 0}}, false},
      {"packets-received=(gint64)150, packets-received-lost=(int)5, "
       "packets-received-retransmitted=(int)11",
       50, 9.09, 20, 0, {{"received", 150}, {"lost", 5}, {"retransmitted", 11}, {"dropped", 0}},
       false},
      // A new caller: its totals start again, so they count from zero.
      {"packets-received=(gint64)20, packets-received-lost=(int)1", 20, 4.76, 0, 0,
       {{"received", 20}, {"lost", 1}, {"retransmitted", 0}, {"dropped", 0}}, false},
      // Fewer than 2 packets between records: divided by 1.
      {"packets-received=(gint64)20, packets-received-lost=(int)2", 0, 100, 0, 0,
       {{"received", 20}, {"lost", 2}, {"retransmitted", 0}, {"dropped", 0}}, false},
      {"packets-received=(gint64)60, packets-received-lost=(int)2, "
       "packets-received-dropped=(int)3",
       40, 0, 0, 3, {{"received", 60}, {"lost", 2}, {"retransmitted", 0}, {"dropped", 3}}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.fields);
    // A second is more than the 500 ms kept between keyframe requests, so that limit can't hide
    // one.
    rig.advance(GST_SECOND);
    caller(step.fields);
    // Taken right before the reading, because packets dropped by SRT lead to the request while the
    // record is made, without a tick.
    const size_t requestsBefore = rig.log.keyframes.size();
    const Json network = rig.stats()["network"];
    EXPECT_EQ(network["packets"], step.packets);
    EXPECT_DOUBLE_EQ(network["lossPercent"].get<double>(), step.lossPercent);
    EXPECT_DOUBLE_EQ(network["retransmitPercent"].get<double>(), step.retransmitPercent);
    EXPECT_EQ(network["droppedPackets"], step.dropped);
    EXPECT_EQ(network["totals"], step.totals);
    // 0.25 and 12.25 round up to one decimal, while the receive rate keeps two: 1.234 becomes
    // 1.23.
    EXPECT_DOUBLE_EQ(network["rttMs"].get<double>(), 0.3);
    EXPECT_DOUBLE_EQ(network["receiveMbps"].get<double>(), 1.23);
    EXPECT_DOUBLE_EQ(network["bandwidthMbps"].get<double>(), 12.3);
    EXPECT_EQ(network["negotiatedLatencyMs"], 125);
    EXPECT_EQ(rig.log.keyframes.size() - requestsBefore, step.gapRequest ? 1u : 0u);
  }
  // The request for the new connection isn't here, as it waits for a tick and this test makes
  // none.
  EXPECT_EQ(rig.log.keyframes, std::vector<std::string>{"gap"});

  // No caller in the source's own figures: nothing from SRT.
  test::setScriptedCallerStats(source, "");
  EXPECT_FALSE(rig.stats()["network"].contains("packets"));
  gst_object_unref(source);
}

TEST_F(NetworkReceiverTest, RejectedCallersAreCounted) {
  SourceRig rig;
  REQUIRE_SRT(rig);
  GSocketAddress* address = g_inet_socket_address_new_from_string("10.0.0.9", 4009);
  g_signal_emit_by_name(rig.source, "caller-rejected", address, "wrong passphrase");
  g_object_unref(address);
  EXPECT_EQ(rig.stats()["network"]["rejected"], 1);
}

TEST_F(NetworkReceiverTest, IsFreedWithItsElements) {
  std::weak_ptr<NetworkReceiver> gone;
  {
    SourceRig rig;
    REQUIRE_SRT(rig);
    // A weak pointer doesn't keep the receiver alive. Once the rig has released the source, the
    // pipeline and its own pointer, a probe or signal handler that still held the receiver would
    // show up here.
    gone = rig.receiver;
  }
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace tolvan
