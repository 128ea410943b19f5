/*
 * Runs input pipelines on GStreamer test sources and checks what reaches their owner: frames
 * through the bridge and its source tap, events through the callbacks given to start. Frames are
 * counted on streaming threads, while first-frame and failure reports are queued as main-loop
 * jobs. A test therefore pumps the loop until something has happened, and flushes it before
 * claiming that nothing more came. Tests of the tap alone build a small graph by hand inside the
 * input's pipeline and never call start.
 */
#include "input/InputPipeline.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/MainLoop.h"
#include "gst/MediaTap.h"
#include "input/GpuFrameSource.h"
#include "production/FrameBridge.h"
#include "support/CallbackRecorder.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/StderrCapture.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using test::gstreamer;

// Runs at static initialization, so the environment is registered before googletest starts the
// tests. Googletest takes ownership of the object; the pointer exists to give the call a place at
// namespace scope and must not be deleted.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Looks the row up by id. An unknown id throws, which ends the running test with a message instead
// of building an input on the wrong backend.
const CompositionBackend& backendRow(const std::string& id) {
  for (const CompositionBackend& row : compositionBackends()) {
    if (row.id == id) return row;
  }
  throw std::runtime_error("no backend " + id);
}

// Runs every main-loop job posted before this call.
void flushMainLoop() {
  // This relies on jobs running in the order they were posted: once the marker job has run, the
  // earlier ones have too. The assertion returns from this helper only, so after a timeout the
  // calling test carries on with a recorded failure.
  bool done = false;
  postToMainLoop([&done] { done = true; });
  ASSERT_TRUE(test::pumpUntil([&] { return done; }));
}

// Describes a 1280x720 source at 30/1 frames a second. With errorAfterFrames left at 0 the
// pipeline gets no fault element; a positive count adds one that raises an error after that many
// frames.
InputSource testSignal(const std::string& format = "NV12", int errorAfterFrames = 0) {
  InputSource source;
  source.kind = 1;
  source.sourceMode.format = format;
  source.sourceMode.width = 1280;
  source.sourceMode.height = 720;
  source.sourceMode.rateNumerator = 30;
  source.sourceMode.rateDenominator = 1;
  source.testSignal.errorAfterFrames = errorAfterFrames;
  return source;
}

// What an input pipeline tells its owner.
struct EventLog {
  // The callbacks hold the address of this log, so the log has to outlive the input or the input
  // must be stopped first. The fixture's log is a member and outlives inputs local to a test body.
  InputPipeline::Events events() {
    InputPipeline::Events e;
    e.firstFrame = [this] { ++firstFrames; };
    e.failed = [this](const std::string& message) { failures.push_back(message); };
    return e;
  }
  // A count rather than a flag, so that a first frame reported twice is noticed.
  int firstFrames = 0;
  std::vector<std::string> failures;
};

// A frames consumer of a tap that remembers what it saw.
struct TapRecord {
  // The consumer runs on a streaming thread while the test reads from its own. Use count() for the
  // number of buffers, and take this mutex before reading the other fields.
  std::mutex mutex;
  int buffers = 0;
  std::string caps;
  gsize lastSize = 0;
  uint64_t lastClockTime = 0;
  MediaTap::Consumer consumer() {
    // Captures the record by address: it must stay alive for as long as frames can still reach it,
    // so tests unsubscribe or stop the graph before it goes out of scope.
    return [this](GstBuffer* buffer, GstCaps* c, uint64_t clockTime) {
      std::lock_guard<std::mutex> lock(mutex);
      ++buffers;
      // The text is newly allocated and belongs to the caller, so it is copied into the string
      // before it is freed.
      gchar* text = gst_caps_to_string(c);
      caps = text;
      g_free(text);
      lastSize = gst_buffer_get_size(buffer);
      lastClockTime = clockTime;
    };
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return buffers;
  }
};

// Returns a new reference, or null when the pipeline has no element of that name. Callers must
// unref what they get, which is why the checks that expect null need no cleanup.
GstElement* child(InputPipeline& input, const char* name) {
  return gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline), name);
}

// Waits, without running the main loop, until `condition` holds.
bool waitOffMainLoop(const std::function<bool()>& condition) {
  // Sleeping instead of pumping leaves posted jobs in the queue, which is the state the caller
  // wants to reach. The condition is polled every 2 ms and given up after 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Inputs created by make share one surface manager and one bridge, so frame counts on the bridge
// add up over several inputs in a test. An input held in a test's local variable is destroyed
// before these members.
class InputPipelineTest : public ::testing::Test {
 protected:
  // Constructs the input without building its elements; that is left to start. Tests can therefore
  // inspect an unstarted input or fill its pipeline with a graph of their own.
  std::unique_ptr<InputPipeline> make(InputSource source, const std::string& id = "sig",
                                      const std::string& backend = "cpu") {
    return std::make_unique<InputPipeline>(id, std::move(source), backendRow(backend), gstreamer(),
                                           surfaces, bridge, nullptr);
  }

  VideoSurfaceManager surfaces;
  std::shared_ptr<FrameBridge> bridge = std::make_shared<FrameBridge>();
  test::CallbackRecorder recorder;
  EventLog log;
};

// Follows one input through its whole life: unbuilt, started, delivering, stopped. In between it
// reads the element properties back from the running graph, because the event log cannot show how
// the head and the hand-off are set up.
TEST_F(InputPipelineTest, TestSignalRunsIntoItsFrameBridgeAndReportsItsFirstFrameOnce) {
  auto input = make(testSignal());
  EXPECT_EQ(input->pipeline->id, "input:sig");
  EXPECT_EQ(input->pipeline->kind, "input");
  EXPECT_EQ(input->sourceFormat(), "") << "nothing is built before start";

  // The capture has to be in place before start, since the line it looks for is written while the
  // input starts.
  test::StderrCapture stderrCapture;
  PipelineError error;
  ASSERT_TRUE(input->start(recorder.callbacks(), log.events(), error)) << error.message;
  const std::string logged = stderrCapture.text();
  EXPECT_EQ(test::linesWithMessage(logged,
                                   "Input sig (testSignal) capturing on its own pipeline, cpu memory")
                .size(),
            1u)
      << logged;
  EXPECT_TRUE(input->started);

  // Waiting for ten frames as well as the event gives a wrongly repeated report time to be posted.
  // The flush that follows then delivers it before the count is compared.
  ASSERT_TRUE(test::pumpUntil([&] { return bridge->frames.load() >= 10 && log.firstFrames > 0; }));
  flushMainLoop();
  EXPECT_EQ(log.firstFrames, 1);
  EXPECT_TRUE(log.failures.empty());
  EXPECT_EQ(bridge->width.load(), 1280);
  EXPECT_EQ(bridge->height.load(), 720);
  EXPECT_TRUE(recorder.reached(PipelineState::PLAYING)) << "the caller's callbacks are kept";

  // The head asks for exactly the source mode; no fault element without a
  // frame count.
  GstElement* caps = child(*input, "caps");
  ASSERT_NE(caps, nullptr);
  GstCaps* asked = nullptr;
  g_object_get(caps, "caps", &asked, nullptr);
  GstCaps* expected = gst_caps_from_string(
      "video/x-raw, format=(string)NV12, width=(int)1280, height=(int)720, framerate=(fraction)30/1");
  // Compares the caps as structures, so the order in which the fields were written does not
  // matter.
  EXPECT_TRUE(gst_caps_is_equal(asked, expected));
  gst_caps_unref(expected);
  gst_caps_unref(asked);
  gst_object_unref(caps);
  EXPECT_EQ(child(*input, "fault"), nullptr);

  const std::string format = input->sourceFormat();
  // Looks for single fields instead of comparing the whole text, because negotiated caps can carry
  // more fields than were asked for.
  for (const char* part : {"video/x-raw", "format=(string)NV12", "width=(int)1280",
                           "height=(int)720", "framerate=(fraction)30/1"}) {
    EXPECT_NE(format.find(part), std::string::npos) << part << " in " << format;
  }
  // The size is awaited because it need not be known yet when the bridge has counted its frames.
  // The height is read straight afterwards, which relies on the width not becoming visible first.
  ASSERT_TRUE(test::pumpUntil([&] { return input->frameWidth == 1280; }));
  EXPECT_EQ(input->frameHeight, 720);

  // Live hand-off: never blocks the head.
  GstElement* queue = child(*input, "handoff-queue");
  GstElement* sink = child(*input, "handoff");
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(sink, nullptr);
  guint maxBuffers = 0;
  gint leaky = 0;
  // With room for two buffers and downstream leaking, a full queue throws away its oldest buffer
  // to take a new one. The source is never held up by a slow consumer; it costs frames instead of
  // delay.
  g_object_get(queue, "max-size-buffers", &maxBuffers, "leaky", &leaky, nullptr);
  EXPECT_EQ(maxBuffers, 2u);
  EXPECT_EQ(leaky, 2) << "downstream";
  // These start at the opposite of what is expected, so a property that was not read cannot pass
  // by accident.
  gboolean sync = TRUE;
  gboolean drop = FALSE;
  guint sinkBuffers = 0;
  // Without sync, frames are handed on as they come instead of waiting for their clock time.
  // Dropping with one buffer means that a frame not fetched yet is replaced by the newer one.
  g_object_get(sink, "sync", &sync, "drop", &drop, "max-buffers", &sinkBuffers, nullptr);
  EXPECT_FALSE(sync);
  EXPECT_TRUE(drop);
  EXPECT_EQ(sinkBuffers, 1u);
  gst_object_unref(queue);
  gst_object_unref(sink);

  input->stop("test over");
  EXPECT_EQ(input->pipeline->state, PipelineState::STOPPED);
  flushMainLoop();
  EXPECT_TRUE(log.failures.empty()) << "a stop asked by the owner is no failure";
}

// A test signal keeps producing, so its tap has no reason to hold a last frame. The tap must stay
// idle until somebody subscribes, and a new subscriber waits for the next frame.
TEST_F(InputPipelineTest, ATestSignalsSourceTapKeepsNoLastFrameAndFeedsOnlyConsumers) {
  auto input = make(testSignal());
  PipelineError error;
  ASSERT_TRUE(input->start({}, log.events(), error)) << error.message;
  ASSERT_TRUE(test::pumpUntil([&] { return bridge->frames.load() >= 5; }));
  EXPECT_FALSE(bridge->sourceTap->wantsBuffers());
  EXPECT_EQ(bridge->sourceTap->buffers(), 0u) << "nobody wants the frames, so none are pushed";

  TapRecord record;
  const int id = bridge->sourceTap->subscribe(record.consumer(), false);
  EXPECT_EQ(record.count(), 0) << "no kept frame is replayed";
  ASSERT_TRUE(test::pumpUntil([&] { return record.count() >= 3; }));
  GstClock* clock = gst_system_clock_obtain();
  const uint64_t now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_NE(record.caps.find("format=(string)NV12"), std::string::npos) << record.caps;
    // NV12 takes one byte of luma a pixel and half as much again for chroma: 1280 x 720 x 3 / 2 =
    // 1,382,400 bytes. Padding between rows would make the buffer larger and fail this.
    EXPECT_EQ(record.lastSize, 1280u * 720u * 3u / 2u);
    EXPECT_LE(record.lastClockTime, now);
    // The frame's time is expected on GStreamer's system clock in nanoseconds: no later than now
    // and less than two seconds old. A running time counted from the pipeline's start would
    // normally miss this range.
    EXPECT_GT(record.lastClockTime, now - 2'000'000'000ull);
  }
  bridge->sourceTap->unsubscribe(id);
  input->stop("test over");
}

// Here the element's own message must reach the owner unchanged, as this is no format failure. The
// recorder passed to start sees the same error, which lets the two texts be compared.
TEST_F(InputPipelineTest, AnErrorAfterSomeFramesFailsTheInputOnceWithTheElementsMessage) {
  auto input = make(testSignal("NV12", 5));
  PipelineError error;
  ASSERT_TRUE(input->start(recorder.callbacks(), log.events(), error)) << error.message;
  GstElement* fault = child(*input, "fault");
  ASSERT_NE(fault, nullptr);
  gint errorAfter = 0;
  g_object_get(fault, "error-after", &errorAfter, nullptr);
  EXPECT_EQ(errorAfter, 5);
  gst_object_unref(fault);

  ASSERT_TRUE(test::pumpUntil([&] { return !log.failures.empty(); }));
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0].element, "fault");
  EXPECT_EQ(log.failures, std::vector<std::string>{recorder.errors[0].message});
  EXPECT_EQ(log.firstFrames, 1);
  // The element raises its error after five buffers, so the bridge can have received five at most
  // and fewer if the hand-off dropped some.
  EXPECT_LE(bridge->frames.load(), 5u);
  EXPECT_TRUE(input->failedOnce);

  // The pipeline stopping after its error reaches nobody a second time.
  input->pipeline->setState(PipelineState::STOPPED, "late stop");
  // On an input that has not failed, the same setState call is itself reported as a failure. The
  // flush gives such a second report its chance to arrive before the count is checked.
  flushMainLoop();
  EXPECT_EQ(log.failures.size(), 1u);

  input->stop("retired");
  flushMainLoop();
  EXPECT_EQ(log.failures.size(), 1u);
}

// Compare with the refusal while building: here linking succeeded long ago, so the failure comes
// from the running stream and arrives as an event, not through the error argument of start.
TEST_F(InputPipelineTest, AFormatTheSourceCannotMakeFailsWithTheFormatHint) {
  auto input = make(testSignal());
  PipelineError error;
  ASSERT_TRUE(input->start(recorder.callbacks(), log.events(), error)) << error.message;
  ASSERT_TRUE(test::pumpUntil([&] { return log.firstFrames > 0; }));
  // The source is asked mid-stream for a format it cannot make, as a card
  // whose signal changes to one the engine cannot take.
  GstElement* caps = child(*input, "caps");
  ASSERT_NE(caps, nullptr);
  GstCaps* impossible = gst_caps_from_string("video/x-raw, format=(string)MJPG");
  // Setting new caps on the running filter forces the source to negotiate again. It cannot meet
  // them, so the stream ends with an error whose debug text names the cause.
  g_object_set(caps, "caps", impossible, nullptr);
  gst_caps_unref(impossible);
  gst_object_unref(caps);

  ASSERT_TRUE(test::pumpUntil([&] { return !log.failures.empty(); }));
  flushMainLoop();
  ASSERT_FALSE(recorder.errors.empty());
  EXPECT_NE(recorder.errors[0].debug.find("not-negotiated"), std::string::npos)
      << recorder.errors[0].debug;
  // The hint is added for the owner only. The recorder's error keeps the element's plain message,
  // from which the expected text is put together.
  EXPECT_EQ(log.failures,
            std::vector<std::string>{recorder.errors[0].message +
                                     " (the device and the engine couldn't agree a video format)"});
  input->stop("retired");
}

// The filter already holds its caps when it is linked, so an impossible format shows up as a
// failed link. The caller learns it from the return value and the error, and no event follows.
TEST_F(InputPipelineTest, AFormatTheSourceCannotMakeIsRefusedWhileBuilding) {
  auto input = make(testSignal("MJPG"));
  PipelineError error;
  EXPECT_FALSE(input->start(recorder.callbacks(), log.events(), error));
  EXPECT_EQ(error.code, "LINK_FAILED");
  EXPECT_EQ(error.message, "Could not link src to caps");
  EXPECT_EQ(input->sourceFormat(), "") << "no caps were ever agreed";
  flushMainLoop();
  EXPECT_TRUE(log.failures.empty());
}

TEST_F(InputPipelineTest, APipelineThatStopsByItselfFailsWithTheStopsReason) {
  struct Case {
    std::string label;
    std::function<void(InputPipeline&)> stopIt;
    std::string expected;
  };
  // An empty reason is replaced by a fixed text, so the owner is never handed a blank message. End
  // of stream counts as a failure too, because a live input is not expected to finish by itself.
  const Case cases[] = {
      {"empty reason",
       [](InputPipeline& p) { p.pipeline->setState(PipelineState::STOPPED, ""); },
       "the source stopped"},
      {"end of stream",
       [](InputPipeline& p) { gst_element_send_event(p.pipeline->pipeline, gst_event_new_eos()); },
       "end of stream"},
  };
  for (const auto& c : cases) {
    // Each round has its own input and log, so a report from one case cannot satisfy the next.
    auto input = make(testSignal(), "stopping");
    EventLog events;
    PipelineError error;
    ASSERT_TRUE(input->start({}, events.events(), error)) << error.message;
    ASSERT_TRUE(test::pumpUntil([&] { return events.firstFrames > 0; })) << c.label;
    c.stopIt(*input);
    ASSERT_TRUE(test::pumpUntil([&] { return !events.failures.empty(); })) << c.label;
    flushMainLoop();
    EXPECT_EQ(events.failures, std::vector<std::string>{c.expected}) << c.label;
    // The log was declared after the input and is destroyed before it. Stopping here makes sure
    // that no callback reaches the log once it is gone.
    input->stop("retired");
  }
}

// Leaves both reports waiting in the main loop, ends the input in one of three ways and only then
// lets the loop run. Jobs that survive must notice that the input has stopped or no longer exists.
TEST_F(InputPipelineTest, NothingQueuedIsDeliveredOnceStoppedOrGone) {
  struct Case {
    std::string label;
    // Takes the owning pointer by reference so that the destruction case can reset it.
    std::function<void(std::unique_ptr<InputPipeline>&)> end;
  };
  const Case cases[] = {
      {"stop", [](std::unique_ptr<InputPipeline>& p) { p->stop("removed"); }},
      {"asynchronous stop",
       [](std::unique_ptr<InputPipeline>& p) { p->stopAsync("removed", [](bool) {}); }},
      {"destruction", [](std::unique_ptr<InputPipeline>& p) { p.reset(); }},
  };
  for (const auto& c : cases) {
    // A bridge of its own starts at zero frames, so the wait below cannot be satisfied by frames
    // of the previous case.
    auto bridgeForCase = std::make_shared<FrameBridge>();
    auto input = std::make_unique<InputPipeline>("queued", testSignal(), backendRow("cpu"),
                                                 gstreamer(), surfaces, bridgeForCase, nullptr);
    EventLog events;
    PipelineError error;
    ASSERT_TRUE(input->start({}, events.events(), error)) << error.message;
    // The first frame's job is posted, but the main loop has not run it.
    ASSERT_TRUE(waitOffMainLoop([&] { return bridgeForCase->frames.load() >= 1; })) << c.label;
    // So is a failure's.
    input->pipeline->callbacks.onError(PipelineError{"STREAM_ERROR", "broken", "src", "", "", true});
    c.end(input);
    flushMainLoop();
    EXPECT_EQ(events.firstFrames, 0) << c.label;
    EXPECT_TRUE(events.failures.empty()) << c.label;
    // The asynchronous stop may still be under way, so the test waits for it before the input is
    // destroyed. After the destruction case the pointer is null and there is nothing to wait for.
    if (input) {
      ASSERT_TRUE(test::pumpUntil([&] { return input->pipeline->state == PipelineState::STOPPED; }));
    }
  }
}

TEST_F(InputPipelineTest, AFailedStartKeepsItsEventsButNeverCallsThem) {
  // A device of a backend this engine doesn't have: its start is refused.
  InputSource camera;
  // The kind keeps its default, a device, so the backend name decides what is built and an unknown
  // one leaves the input without a source element.
  camera.device.backend = "nosuch";
  auto input = make(camera, "refused");
  PipelineError error;
  EXPECT_FALSE(input->start(recorder.callbacks(), log.events(), error));
  EXPECT_EQ(error.code, "ELEMENT_MISSING");
  EXPECT_EQ(error.message, "This engine has no \"nosuch\" capture backend");
  EXPECT_EQ(error.element, "src");
  EXPECT_FALSE(error.recoverable);
  EXPECT_FALSE(input->started);
  flushMainLoop();
  EXPECT_EQ(log.firstFrames, 0);
  EXPECT_TRUE(log.failures.empty());
  // No state change was recorded, so the refusal comes before the pipeline is set in motion.
  EXPECT_TRUE(recorder.transitions.empty());
}

TEST_F(InputPipelineTest, DescribeNamesTheBackendAndThePipeline) {
  auto input = make(testSignal(), "described", "gl");
  const Json before = input->describe();
  EXPECT_EQ(before["backend"], "gl");
  EXPECT_TRUE(before["decoder"].is_null()) << "a test signal sets no decoder name";
  EXPECT_EQ(before["pipeline"]["id"], "input:described");
  EXPECT_EQ(before["pipeline"]["kind"], "input");
  EXPECT_FALSE(before.contains("sharedFrames"));
  EXPECT_FALSE(before.contains("gpuFrames"));
  // The size pins the key set to backend, decoder and pipeline. Keys for other kinds of source are
  // left out entirely, not present with a null value.
  EXPECT_EQ(before.size(), 3u);

  InputSource graphic;
  graphic.kind = 3;
  graphic.shared.gpuSource = std::make_shared<GpuFrameSource>();
  auto gpu = make(graphic, "graphic");
  const Json described = gpu->describe();
  // The key appears because the source has a GPU frame source, even though that source's counters
  // are null. A missing key and a null value therefore mean different things to a reader of the
  // description.
  ASSERT_TRUE(described.contains("gpuFrames"));
  EXPECT_TRUE(described["gpuFrames"].is_null()) << "no counters on this platform";
}

TEST_F(InputPipelineTest, KindNamesOfTheStartLine) {
  // Each entry changes a default source, so the first two also show that the default kind is a
  // device and that its backend decides between camera and capture. A file is called an image only
  // when its image flag is set.
  const std::pair<std::function<void(InputSource&)>, std::string> cases[] = {
      {[](InputSource& s) { s.device.backend = "platform"; }, "camera"},
      {[](InputSource& s) { s.device.backend = "decklink"; }, "capture"},
      {[](InputSource& s) { s.kind = 1; }, "testSignal"},
      {[](InputSource& s) { s.kind = 2; }, "file"},
      {[](InputSource& s) {
         s.kind = 2;
         s.file.image = true;
       },
       "image"},
      {[](InputSource& s) { s.kind = 3; }, "graphic"},
      {[](InputSource& s) { s.kind = 4; }, "screen"},
      {[](InputSource& s) { s.kind = 5; }, "ndi"},
      {[](InputSource& s) { s.kind = 6; }, "network"},
      {[](InputSource& s) { s.kind = 7; }, "virtual"},
  };
  for (const auto& [fill, name] : cases) {
    InputSource source;
    fill(source);
    EXPECT_EQ(InputPipeline::kindName(source), name);
  }
}

// Feeds `input`'s source tap from the sink of a bare graph built in its own
// pipeline: videotestsrc → [glupload →] fakesink.
GstElement* bareGraph(InputPipeline& input, bool onGraphicsCard) {
  // Stands in for a head that would need a real screen to capture. It returns null as soon as an
  // element or a link fails. The returned sink belongs to the pipeline, so callers must not unref
  // it.
  PipelineError error;
  ManagedPipeline& p = *input.pipeline;
  GstElement* src = p.add("videotestsrc", "src", error);
  GstElement* caps = p.add("capsfilter", "caps", error);
  GstElement* sink = p.add("fakesink", "sink", error);
  if (!src || !caps || !sink) return nullptr;
  // Being live paces the source at 30 frames a second. The sink does not sync to the clock, so
  // without this the graph would run as fast as the processor allows.
  g_object_set(src, "is-live", TRUE, nullptr);
  GstCaps* format = gst_caps_from_string("video/x-raw, format=RGBA, width=64, height=48, framerate=30/1");
  g_object_set(caps, "caps", format, nullptr);
  gst_caps_unref(format);
  g_object_set(sink, "sync", FALSE, nullptr);
  if (!p.link(src, caps, error)) return nullptr;
  GstElement* last = caps;
  if (onGraphicsCard) {
    GstElement* upload = p.add("glupload", "upload", error);
    if (!upload || !p.link(caps, upload, error)) return nullptr;
    last = upload;
  }
  if (!p.link(last, sink, error)) return nullptr;
  return sink;
}

// A screen may send nothing while its picture stands still, so a late subscriber would otherwise
// see no frame at all. The tap therefore wants buffers before anyone has subscribed.
TEST_F(InputPipelineTest, SourceTapKeepsTheLastFrameOfSourcesThatMayFallSilent) {
  InputSource screen;
  screen.kind = 4;
  auto input = make(screen, "screen");
  GstElement* sink = bareGraph(*input, false);
  ASSERT_NE(sink, nullptr);
  input->addSourceTap(sink);
  EXPECT_TRUE(bridge->sourceTap->wantsBuffers());
  ASSERT_NE(gst_element_set_state(input->pipeline->pipeline, GST_STATE_PLAYING),
            GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(test::pumpUntil([&] { return bridge->sourceTap->buffers() >= 2; }));
  TapRecord record;
  bridge->sourceTap->subscribe(record.consumer(), true);
  EXPECT_EQ(record.count(), 1) << "the kept frame is replayed at once";
  // The input was never started, so the graph is shut down by hand. This also ends the calls into
  // the record, which is destroyed before the input and is still subscribed.
  gst_element_set_state(input->pipeline->pipeline, GST_STATE_NULL);
}

// Copying a frame back from the graphics card is costly, so it must happen for a real consumer and
// not merely to have a last frame in store.
TEST_F(InputPipelineTest, FramesOnTheGraphicsCardReachConsumersAsPackedCopies) {
  if (!gstreamer().hasElement("glupload")) GTEST_SKIP() << "no GL plugin";
  InputSource screen;
  screen.kind = 4;  // keeps the last frame, which alone never asks for copies
  auto input = make(screen, "gl-screen", "gl");
  GstElement* sink = bareGraph(*input, true);
  ASSERT_NE(sink, nullptr);
  input->addSourceTap(sink);
  ASSERT_NE(gst_element_set_state(input->pipeline->pipeline, GST_STATE_PLAYING),
            GST_STATE_CHANGE_FAILURE);
  GstElement* upload = child(*input, "upload");
  GstPad* uploaded = gst_element_get_static_pad(upload, "src");
  const bool flowing = test::pumpUntil([&] {
    // Caps on the upload's source pad show that it has agreed a format, which it cannot do where
    // GL fails to start. The reference is dropped at once, as only the null test matters.
    GstCaps* caps = gst_pad_get_current_caps(uploaded);
    if (caps) gst_caps_unref(caps);
    return caps != nullptr;
  });
  gst_object_unref(uploaded);
  gst_object_unref(upload);
  if (!flowing) {
    // The skip returns from the test, so the graph has to be shut down before it.
    gst_element_set_state(input->pipeline->pipeline, GST_STATE_NULL);
    GTEST_SKIP() << "GL does not run here";
  }
  // Give frames a chance to pass while nobody consumes them.
  flushMainLoop();
  EXPECT_EQ(bridge->sourceTap->buffers(), 0u) << "no copy for the kept frame alone";

  TapRecord record;
  const int id = bridge->sourceTap->subscribe(record.consumer(), false);
  ASSERT_TRUE(test::pumpUntil([&] { return record.count() >= 2; }));
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    // RGBA takes four bytes a pixel: 64 x 48 x 4 = 12,288 bytes. A copy that kept padded rows
    // would be larger. The caps must also have lost the GL memory feature, since the consumer gets
    // ordinary memory.
    EXPECT_EQ(record.lastSize, 64u * 48u * 4u) << "rows packed back to back";
    EXPECT_EQ(record.caps.find("memory:GLMemory"), std::string::npos) << record.caps;
    EXPECT_NE(record.caps.find("format=(string)RGBA"), std::string::npos) << record.caps;
  }
  bridge->sourceTap->unsubscribe(id);
  gst_element_set_state(input->pipeline->pipeline, GST_STATE_NULL);
}

}  // namespace
}  // namespace tolvan
