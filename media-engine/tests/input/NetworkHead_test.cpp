// The SRT network camera's head inside a real input pipeline ("cpu"
// composition): its elements and settings, the format probe fed through
// video-in's sink pad, which warnings count as decode warnings, the
// decoder's settings and the sound left out with a real sender, and a stop
// that leaves no tick and lets no event through.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/MainLoop.h"
#include "input/InputPipeline.h"
#include "network/NetworkReceiver.h"
#include "production/FrameBridge.h"
#include "support/CallbackRecorder.h"
#include "support/FreeUdpPorts.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/SrtSender.h"
#include "support/StderrCapture.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::gstreamer;

// Registered during static initialisation, so GStreamer is running before the first test builds a
// pipeline.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Picks the backend by its id rather than by its place in the table, and throws when it is absent
// so that no test goes on with another one.
const CompositionBackend& cpuBackend() {
  for (const CompositionBackend& row : compositionBackends()) {
    if (row.id == "cpu") return row;
  }
  throw std::runtime_error("no cpu backend");
}

// What the pipeline tells its owner.
struct EventLog {
  // The callbacks capture this log's address, so it must outlive the pipeline they are given to
  // and must not be moved.
  InputPipeline::Events events() {
    InputPipeline::Events e;
    e.failed = [this](const std::string& message) { failures.push_back(message); };
    e.signalPresent = [this](bool present) { signals.push_back(present); };
    e.formatReport = [this](const Json& format) { reports.push_back(format); };
    e.formatChanged = [this](const Json& format) { changes.push_back(format); };
    e.keyframeWanted = [this](const std::string& reason) { keyframes.push_back(reason); };
    return e;
  }
  // Adds up all five kinds, so comparing two totals shows whether any callback at all ran in
  // between.
  size_t count() const {
    return failures.size() + signals.size() + reports.size() + changes.size() + keyframes.size();
  }
  std::vector<std::string> failures;
  std::vector<bool> signals;
  std::vector<Json> reports;
  std::vector<Json> changes;
  std::vector<std::string> keyframes;
};

// Returns a borrowed pointer, or null when no element has that name. Callers must not unreference
// it and may use it only while the pipeline exists, which is what lets the tests pass the result
// straight into another call.
GstElement* child(InputPipeline& input, const char* name) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline), name);
  if (element) gst_object_unref(element);  // the bin keeps it
  return element;
}

std::string capsText(GstElement* filter) {
  GstCaps* caps = nullptr;
  // Reading the property gives a reference of its own, released below along with the text.
  g_object_get(filter, "caps", &caps, nullptr);
  gchar* text = gst_caps_to_string(caps);
  std::string out = text;
  g_free(text);
  gst_caps_unref(caps);
  return out;
}

// Counts what passes the head's probes on a pad: probes added later run
// after them.
struct PassCount {
  std::atomic<int> caps{0};
  std::atomic<int> buffers{0};
  // The pad keeps a pointer to this object, so it must stay alive for as long as data can pass the
  // pad.
  void watch(GstPad* pad) {
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* self = static_cast<PassCount*>(data);
          // The probe info holds either a buffer or an event, so the type is tested before the
          // event is read.
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            ++self->buffers;
          } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
            ++self->caps;
          }
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
  }
};

class NetworkHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a port that is free at the moment, as every pipeline here opens a real
    // listener.
    const auto ports = test::freeUdpPorts(1);
    ASSERT_EQ(ports.size(), 1u);
    port = ports[0];
  }
  // The default id ends up in the log line that the sender test looks for. A failed start is only
  // recorded, because a fatal assertion cannot return from a function with a result; callers still
  // get the pipeline.
  std::unique_ptr<InputPipeline> start(const std::string& id = "cam") {
    InputSource source;
    source.kind = InputSource::kNetwork;
    source.network.port = port;
    source.network.name = "Cam";
    auto input = std::make_unique<InputPipeline>(id, source, cpuBackend(), gstreamer(), surfaces,
                                                 bridge, nullptr);
    PipelineError error;
    EXPECT_TRUE(input->start(recorder.callbacks(), log.events(), error)) << error.message;
    return input;
  }
  // Reads the count the way the statistics show it, through the receiver's JSON record, and so
  // covers addStats as well.
  int64_t decodeWarnings(InputPipeline& input) {
    Json record = Json::object();
    input.networkReceiver->addStats(record);
    return record["network"]["decodeWarnings"].get<int64_t>();
  }

  uint16_t port = 0;
  VideoSurfaceManager surfaces;
  std::shared_ptr<FrameBridge> bridge = std::make_shared<FrameBridge>();
  test::CallbackRecorder recorder;
  EventLog log;
};

TEST_F(NetworkHeadTest, BuildsTheListenerAndItsChainAsSet) {
  auto input = start();
  ASSERT_TRUE(input->started);
  EXPECT_EQ(input->decoder, "srt");
  EXPECT_EQ(input->describe()["decoder"], "srt");
  ASSERT_TRUE(input->networkReceiver);
  EXPECT_NE(input->networkTimer, 0u);

  GstElement* src = child(*input, "src");
  ASSERT_NE(src, nullptr);
  gchar* uri = nullptr;
  gboolean keepListening = FALSE;
  gint pollTimeout = 0;
  gint latency = 0;
  g_object_get(src, "uri", &uri, "keep-listening", &keepListening, "poll-timeout", &pollTimeout,
               "latency", &latency, nullptr);
  // The element writes the URI back with its own host part.
  EXPECT_NE(std::string(uri).find(":" + std::to_string(port)), std::string::npos) << uri;
  EXPECT_NE(std::string(uri).find("mode=listener"), std::string::npos) << uri;
  g_free(uri);
  EXPECT_TRUE(keepListening);
  EXPECT_EQ(pollTimeout, 100);
  EXPECT_EQ(latency, 80);

  struct QueueCase {
    const char* name;
    guint buffers;
    guint bytes;
  };
  // Each queue is bounded in one way only: net-queue by 2097152 bytes (2 MiB) with no limit on
  // buffers, video-in by two buffers with no limit on bytes. Neither has a time limit.
  for (const QueueCase& q : {QueueCase{"net-queue", 0, 2097152}, QueueCase{"video-in", 2, 0}}) {
    GstElement* queue = child(*input, q.name);
    ASSERT_NE(queue, nullptr) << q.name;
    // Zero is an expected value here, so the variables start at 99 to show up a property that was
    // not read; the demuxer's latency below starts at -1 for the same reason.
    guint buffers = 99;
    guint bytes = 99;
    guint64 time = 99;
    gint leaky = 0;
    g_object_get(queue, "max-size-buffers", &buffers, "max-size-bytes", &bytes, "max-size-time",
                 &time, "leaky", &leaky, nullptr);
    EXPECT_EQ(buffers, q.buffers) << q.name;
    EXPECT_EQ(bytes, q.bytes) << q.name;
    EXPECT_EQ(time, 0u) << q.name;
    EXPECT_EQ(leaky, 2) << q.name << " drops its oldest";
  }
  gint demuxLatency = -1;
  g_object_get(child(*input, "demux"), "latency", &demuxLatency, nullptr);
  EXPECT_EQ(demuxLatency, 0);
  EXPECT_EQ(capsText(child(*input, "parse-caps")),
            "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
  EXPECT_EQ(capsText(child(*input, "format")), "video/x-raw, format=(string)I420");
  ASSERT_NE(child(*input, "decode"), nullptr);
  ASSERT_NE(child(*input, "convert"), nullptr);
  input->stop("test over");
}

// A format the decoder would send, or one without an integer width.
GstCaps* rawCaps(const char* format, int width, int height, int rate) {
  // A width of 0 selects caps whose width is a string, so the field exists but cannot be read as
  // an integer. The other arguments are ignored then.
  if (width == 0) {
    return gst_caps_from_string("video/x-raw, format=(string)I420, width=(string)wide, "
                                "height=(int)720, framerate=(fraction)30/1");
  }
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT,
                             width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                             rate, 1, nullptr);
}

TEST_F(NetworkHeadTest, TheFormatProbeReportsTheFirstCapsAndFreezesOnANewSizeOrRate) {
  struct Case {
    const char* name;
    const char* format;
    int width;
    int height;
    int rate;
    bool changes;
  };
  // The first caps are always I420, 1280x720 at 30/1. The NV12 row keeps that size and rate, so it
  // shows that the pixel format alone is no change; the last two rows each alter the size or the
  // rate and leave the rest.
  const Case cases[] = {
      {"another raw format", "NV12", 1280, 720, 30, false},
      {"no integer width", "I420", 0, 0, 0, false},
      {"a new size", "I420", 1920, 1080, 30, true},
      {"a new rate", "I420", 1280, 720, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case recorded. Assigning keeps the object in place, so pointers to
    // it stay valid.
    log = EventLog{};
    auto input = start();
    GstElement* videoIn = child(*input, "video-in");
    // A pad takes only one peer, so the link below depends on video-in's sink still being free, as
    // it is while no sender is connected.
    GstPad* sink = gst_element_get_static_pad(videoIn, "sink");
    PassCount passed;
    passed.watch(sink);
    // Stands in for the decoder's pad.
    GstPad* feeder = gst_pad_new("feeder", GST_PAD_SRC);
    // A pad that is not active refuses events and buffers.
    gst_pad_set_active(feeder, TRUE);
    ASSERT_EQ(gst_pad_link(feeder, sink), GST_PAD_LINK_OK);
    // GStreamer expects stream-start, caps and segment in this order before the first buffer.
    gst_pad_push_event(feeder, gst_event_new_stream_start("network"));
    GstCaps* first = rawCaps("I420", 1280, 720, 30);
    // The event holds its own reference to the caps, so the test's one can go at once. The pad
    // takes over the event itself.
    gst_pad_push_event(feeder, gst_event_new_caps(first));
    gst_caps_unref(first);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(feeder, gst_event_new_segment(&segment));
    // One I420 picture of the first size, 1382400 bytes. Filling it with 0x80 gives an even grey
    // in all three planes.
    const gsize frameBytes = 1280 * 720 * 3 / 2;
    auto pushFrame = [&](GstClockTime pts) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frameBytes, nullptr);
      gst_buffer_memset(buffer, 0, 0x80, frameBytes);
      GST_BUFFER_PTS(buffer) = pts;
      gst_pad_push(feeder, buffer);
    };
    pushFrame(0);
    pushFrame(33 * GST_MSECOND);
    GstCaps* second = rawCaps(c.format, c.width, c.height, c.rate);
    gst_pad_push_event(feeder, gst_event_new_caps(second));
    gst_caps_unref(second);
    if (!c.changes) {
      // Back to the first: passes silently too.
      GstCaps* again = rawCaps("I420", 1280, 720, 30);
      gst_pad_push_event(feeder, gst_event_new_caps(again));
      gst_caps_unref(again);
    }
    pushFrame(66 * GST_MSECOND);
    GstCaps* later = rawCaps("I420", 640, 360, 30);
    // A second change after the freeze: it must be dropped like the first one and must not lead to
    // another report.
    if (c.changes) gst_pad_push_event(feeder, gst_event_new_caps(later));
    gst_caps_unref(later);
    pushFrame(99 * GST_MSECOND);

    ASSERT_TRUE(test::pumpUntil([&] { return !log.reports.empty(); }));
    if (c.changes) {
      ASSERT_TRUE(test::pumpUntil([&] { return !log.changes.empty(); }));
    }
    // The condition is never true, so this just runs the main loop for 200 ms and gives a surplus
    // report the chance to arrive before the exact counts are checked.
    test::pumpUntil([] { return false; }, 200ms);
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0], (Json{{"width", 1280},
                                    {"height", 720},
                                    {"fps", 30.0},
                                    {"framerate", "30/1"},
                                    {"interlaced", false},
                                    {"format", "I420"}}));
    if (c.changes) {
      ASSERT_EQ(log.changes.size(), 1u) << "nothing passes after the change to report again";
      EXPECT_EQ(log.changes[0]["width"], c.width);
      EXPECT_EQ(log.changes[0]["framerate"], std::to_string(c.rate) + "/1");
      // Of the caps only the first got through, and of the four frames those at 0 and 33 ms; the
      // ones at 66 and 99 ms came after the change.
      EXPECT_EQ(passed.caps.load(), 1) << "the new caps and everything after are dropped";
      EXPECT_EQ(passed.buffers.load(), 2);
    } else {
      EXPECT_TRUE(log.changes.empty());
      // The first caps, the odd ones and the first again make three, and none of the four frames
      // is held back.
      EXPECT_EQ(passed.caps.load(), 3);
      EXPECT_EQ(passed.buffers.load(), 4);
    }
    // The flow is ended and the pads parted here because passed is declared after input and is
    // destroyed before it, while the probe on the sink pad still points at it.
    input->stop("case over");
    gst_pad_unlink(feeder, sink);
    gst_object_unref(feeder);
    gst_object_unref(sink);
  }
}

TEST_F(NetworkHeadTest, OnlyWarningsFromBeyondTheListenerCountAsDecodeWarnings) {
  auto input = start();
  // The listener warns before and after the parser does. All three warnings are relayed, but only
  // the parser's one is counted, whatever the order.
  for (const char* name : {"src", "parse", "src"}) {
    GstElement* element = child(*input, name);
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "test warning");
    // The message copies the error, so it is freed here; posting takes over the message.
    gst_element_post_message(element,
                             gst_message_new_warning(GST_OBJECT(element), error, "test"));
    g_error_free(error);
  }
  // All three must have been handled before the count is read, or a wrongly counted last one would
  // be missed.
  ASSERT_TRUE(test::pumpUntil([&] { return recorder.warnings.size() == 3; }));
  EXPECT_EQ(decodeWarnings(*input), 1);
  input->stop("test over");
}

// Searches nested bins too, so it also finds elements that sit inside another element. Unlike
// child(), it returns a reference the caller must release, or null when nothing matches.
GstElement* findByFactory(GstElement* bin, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  // Any result but OK ends the search with null, including the resync a bin asks for when its
  // children change meanwhile. A caller that expects changes has to try again.
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(element);
    // The reset below drops the value's own reference, so the match needs one of its own.
    if (f && std::string(GST_OBJECT_NAME(f)) == factory) found = GST_ELEMENT(gst_object_ref(element));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

TEST_F(NetworkHeadTest, ASenderIsDecodedAsSetAndNothingIsToldAfterTheStop) {
  // The decoder under test and the two elements for sending may be absent from an installation;
  // the test is then skipped, not failed.
  for (const char* factory : {"avdec_h264", "srtsink", "x264enc"}) {
    GstElementFactory* f = gst_element_factory_find(factory);
    if (!f) GTEST_SKIP() << factory << " missing";
    gst_object_unref(f);
  }
  // Starts capturing before the pipeline does, so the line naming the decoder is not missed.
  test::StderrCapture captured;
  auto input = start();
  test::SrtSender sender(port,
                         {"--width", "320", "--height", "240", "--audio", "--seconds", "60"});
  ASSERT_TRUE(test::pumpUntil([&] { return !log.reports.empty() && !log.keyframes.empty(); }, 30s))
      << "reports " << log.reports.size() << ", keyframe requests " << log.keyframes.size();
  EXPECT_EQ(log.reports[0]["width"], 320);
  EXPECT_EQ(log.keyframes[0], "connected");
  ASSERT_TRUE(test::pumpUntil([&] { return !log.signals.empty(); }));
  EXPECT_TRUE(log.signals[0]);

  // The sound goes nowhere but into a fakesink behind the demuxer.
  GstElement* soundSink = nullptr;
  // The fakesink appears only once the demuxer has found the sound in the stream, so the search is
  // repeated while the main loop runs.
  ASSERT_TRUE(test::pumpUntil([&] {
    soundSink = findByFactory(input->pipeline->pipeline, "fakesink");
    return soundSink != nullptr;
  }));
  GstPad* soundPad = gst_element_get_static_pad(soundSink, "sink");
  // The sink's direct peer is the demuxer's own pad, so there is no parser, decoder or queue in
  // between. The caps there are still audio/mpeg: the sound is thrown away undecoded.
  GstPad* demuxPad = gst_pad_get_peer(soundPad);
  ASSERT_NE(demuxPad, nullptr);
  EXPECT_EQ(GST_OBJECT_PARENT(demuxPad), GST_OBJECT(child(*input, "demux")));
  GstCaps* soundCaps = gst_pad_get_current_caps(demuxPad);
  ASSERT_NE(soundCaps, nullptr);
  EXPECT_TRUE(gst_structure_has_name(gst_caps_get_structure(soundCaps, 0), "audio/mpeg"));
  gst_caps_unref(soundCaps);
  gst_object_unref(demuxPad);
  gst_object_unref(soundPad);
  gst_object_unref(soundSink);

  GstElement* decoder = findByFactory(input->pipeline->pipeline, "avdec_h264");
  ASSERT_NE(decoder, nullptr);
  gint maxErrors = 0;
  guint threadType = 0;
  g_object_get(decoder, "max-errors", &maxErrors, "thread-type", &threadType, nullptr);
  // With -1 there is no limit on errors in a row, so broken units do not make the decoder end the
  // stream with a failure.
  EXPECT_EQ(maxErrors, -1);
  EXPECT_EQ(threadType, 2u) << "slice threading";
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "broken unit");
  gst_element_post_message(decoder, gst_message_new_warning(GST_OBJECT(decoder), error, "test"));
  g_error_free(error);
  gst_object_unref(decoder);
  // A warning from the decoder counts, being beyond the listener. Waiting for exactly 1 also
  // requires that the sender's stream has caused none by itself.
  ASSERT_TRUE(test::pumpUntil([&] { return decodeWarnings(*input) == 1; }));

  // Stopped while its receiver still has news: a new caller and a tick
  // that would ask for a keyframe.
  const size_t told = log.count();
  // A second owner keeps the receiver alive for the tick below, whatever the pipeline does with
  // its own pointer when it stops.
  std::shared_ptr<NetworkReceiver> receiver = input->networkReceiver;
  input->stop("test over");
  EXPECT_EQ(input->networkTimer, 0u);
  GSocketAddress* caller = g_inet_socket_address_new_from_string("127.0.0.1", 5000);
  // Raises the listener's signal by hand with a made-up local caller, as if another sender had
  // connected after the stop.
  g_signal_emit_by_name(child(*input, "src"), "caller-added", 0, caller);
  g_object_unref(caller);
  // Lets whatever the caller set off run first. The timer is gone by now, so the tick is then
  // called directly, and a second wait gives its news time to arrive.
  test::pumpUntil([] { return false; }, 700ms);
  receiver->tick();
  test::pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(log.count(), told);

  const std::string text = captured.text();
  // Exactly one line: the choice of decoder is logged for this input, and not repeated while the
  // stream runs or stops.
  EXPECT_EQ(test::linesWithMessage(text, "Input cam decodes with avdec_h264").size(), 1u);
}

}  // namespace
}  // namespace tolvan
