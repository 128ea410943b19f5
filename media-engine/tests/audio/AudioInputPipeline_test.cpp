/*
 * Checks AudioInputPipeline, which captures a test tone or a device and hands the sound to an
 * AudioBridge, together with the parsing of level messages and the JSON forms of levels and
 * sources. Most tests attach a receiving pipeline to the bridge, start a source and pump the main
 * loop until buffers, levels or events arrive. Failures are watched in two places, the pipeline's
 * own callbacks and the events for the source's owner, because their order and number matter.
 * Checks that something does not happen flush the main loop first, so that a queued job would have
 * shown itself.
 */
#include "audio/AudioInputPipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/MainLoop.h"
#include "support/BridgeReceiver.h"
#include "support/CallbackRecorder.h"
#include "support/GstTest.h"
#include "support/MainLoopPump.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

constexpr uint64_t kMs = 1'000'000;

// Runs every main-loop job posted before this call.
void flushMainLoop() {
  bool done = false;
  // The job writes to a local of this function, so the function has to wait until it has run.
  postToMainLoop([&done] { done = true; });
  ASSERT_TRUE(test::pumpUntil([&] { return done; }));
}

// With errorAfterBuffers at 0 the source is built without its "fault" element.
AudioSourceSpec testTone(int errorAfterBuffers = 0) {
  AudioSourceSpec spec;
  spec.kind = AudioSourceSpec::Kind::testTone;
  spec.errorAfterBuffers = errorAfterBuffers;
  return spec;
}

// Returns a new reference that the caller must drop, or null when there is no such element.
GstElement* child(AudioInputPipeline& source, const char* name) {
  return gst_bin_get_by_name(GST_BIN(source.pipeline->pipeline), name);
}

// What a source tells its owner.
struct EventLog {
  // The callbacks keep a pointer to this log, so it must outlive the source that was started with
  // them.
  AudioInputPipeline::Events events() {
    return {[this] { ++started; },
            [this](const std::string& message) {
              errors.push_back(message);
              // Notes how many errors the pipeline had reported by the time the owner was told. A
              // 1 means that the pipeline's report came first.
              if (pipelineErrorsWhenTold) *pipelineErrorsWhenTold = recorder->errors.size();
            },
            [this](const AudioLevels& l) { levels.push_back(l); }};
  }
  int started = 0;
  std::vector<std::string> errors;
  std::vector<AudioLevels> levels;
  // Must be set together with the pointer below. Tests that don't check the order leave both null.
  test::CallbackRecorder* recorder = nullptr;
  std::optional<std::size_t>* pipelineErrorsWhenTold = nullptr;
};

class AudioInputPipelineTest : public test::GstTest {
 protected:
  static void SetUpTestSuite() {
    GstTest::SetUpTestSuite();
    test::registerTestAudioDevices();
  }
  void TearDown() override { test::setTestAudioDevices({}); }

  std::shared_ptr<AudioBridge> bridge = std::make_shared<AudioBridge>();
  test::CallbackRecorder recorder;
  EventLog log;
};

TEST_F(AudioInputPipelineTest, TestToneReachesAnotherPipelineOnThatPipelinesRunningTime) {
  test::BridgeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  // The program pipeline runs half a second ahead, so its running time and
  // the capture pipeline's differ by that much.
  ASSERT_TRUE(test::pumpUntil([&] { return receiver.runningNow() > 500 * kMs; }));
  receiver.attach(*bridge);

  AudioInputPipeline source("tone", testTone(), bridge);
  EXPECT_EQ(source.pipeline->id, "audio:tone");
  EXPECT_EQ(source.pipeline->kind, "audio-input");
  PipelineError error;
  ASSERT_TRUE(source.start(recorder.callbacks(), log.events(), error)) << error.message;
  ASSERT_TRUE(test::pumpUntil([&] { return receiver.count() >= 40 && log.levels.size() >= 10; }));

  // The started event comes once, however many buffers follow.
  EXPECT_EQ(log.started, 1);
  EXPECT_TRUE(log.errors.empty());
  EXPECT_EQ(bridge->discontinuities.load(), 0u);
  EXPECT_TRUE(recorder.reached(PipelineState::PLAYING));

  const auto out = receiver.received();
  // The receiver had already run for 500 ms, while the source's own running time began near 0. A
  // timestamp of at least 400 ms can therefore only be on the receiver's time, with 100 ms of
  // slack.
  EXPECT_GE(out[0].pts, 400 * kMs) << "stamped on the capture pipeline's own time";
  EXPECT_LE(out[0].pts, receiver.runningNow());
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    const int64_t expected = static_cast<int64_t>(out[i - 1].pts + out[i - 1].duration);
    // Allows the same 2 ms that the bridge accepts before it counts a discontinuity.
    EXPECT_LE(std::llabs(static_cast<int64_t>(out[i].pts) - expected),
              static_cast<int64_t>(2 * kMs))
        << i;
    bytes += out[i].bytes;
  }
  // Whole stereo float frames are 8 bytes each.
  EXPECT_EQ(bytes % 8, 0u);

  // Levels of a 0.5 sine: peak -6 dB, RMS -9 dB, both channels.
  const AudioLevels& last = log.levels.back();
  // 20 * log10(0.5) is -6.02 dB. The RMS of a sine is its peak divided by the square root of 2,
  // here 0.354 or -9.03 dB.
  EXPECT_NEAR(last.peakLeft, -6.0, 1.0);
  EXPECT_NEAR(last.peakRight, -6.0, 1.0);
  EXPECT_NEAR(last.rmsLeft, -9.0, 1.0);
  EXPECT_NEAR(last.rmsRight, -9.0, 1.0);
  // One measurement per 50 ms of sound: about five 10 ms buffers each.
  const double buffersPerLevel =
      static_cast<double>(bridge->received.load()) / static_cast<double>(log.levels.size());
  // The wide bounds around five allow for buffers that haven't filled a measurement yet when the
  // counts are read.
  EXPECT_GT(buffersPerLevel, 3.0);
  EXPECT_LT(buffersPerLevel, 8.0);

  GstElement* level = child(source, "level");
  guint64 interval = 0;
  g_object_get(level, "interval", &interval, nullptr);
  EXPECT_EQ(interval, 50 * kMs);
  gst_object_unref(level);
  EXPECT_EQ(child(source, "fault"), nullptr);
  EXPECT_TRUE(source.pipeline->describe()["stats"].is_object());

  source.stop("test over");
  // Lets jobs that were queued before the stop finish, so the count taken next is final. The
  // second flush then has to add nothing.
  flushMainLoop();
  // The text after << is evaluated only on failure, when errors[0] is sure to exist.
  EXPECT_TRUE(log.errors.empty()) << log.errors[0];
  const std::size_t levelsAtStop = log.levels.size();
  flushMainLoop();
  EXPECT_EQ(log.levels.size(), levelsAtStop);
  EXPECT_EQ(log.started, 1);
}

TEST_F(AudioInputPipelineTest, ErrorAfterBuffersIsReportedOnceAfterThePipelinesOwnReport) {
  test::BridgeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  receiver.attach(*bridge);
  // Empty until the owner is told, so the final comparison with 1 also fails if that never
  // happens.
  std::optional<std::size_t> pipelineErrorsWhenTold;
  log.recorder = &recorder;
  log.pipelineErrorsWhenTold = &pipelineErrorsWhenTold;

  // Twenty buffers of about 10 ms let the source run for some 200 ms, so it has started before it
  // fails.
  AudioInputPipeline source("faulty", testTone(20), bridge);
  PipelineError error;
  ASSERT_TRUE(source.start(recorder.callbacks(), log.events(), error)) << error.message;
  GstElement* fault = child(source, "fault");
  ASSERT_NE(fault, nullptr);
  gint errorAfter = 0;
  g_object_get(fault, "error-after", &errorAfter, nullptr);
  EXPECT_EQ(errorAfter, 20);
  gst_object_unref(fault);

  ASSERT_TRUE(test::pumpUntil([&] { return !log.errors.empty(); }));
  // The owner's report doesn't promise that the state has changed already, so the state is waited
  // for separately.
  ASSERT_TRUE(test::pumpUntil([&] { return source.pipeline->state == PipelineState::ERROR; }));
  flushMainLoop();
  ASSERT_EQ(log.errors.size(), 1u);
  ASSERT_FALSE(recorder.errors.empty());
  EXPECT_EQ(log.errors[0], recorder.errors[0].message);
  // One pipeline error was on record when the owner heard of it, so the pipeline's own report had
  // run first.
  EXPECT_EQ(pipelineErrorsWhenTold, 1u);
  EXPECT_EQ(log.started, 1);
  // A second failure of the same pipeline is not reported.
  source.pipeline->callbacks.onError(PipelineError{"STREAM_ERROR", "again", "", "", "", true});
  flushMainLoop();
  EXPECT_EQ(log.errors.size(), 1u);
}

TEST_F(AudioInputPipelineTest, FailureAfterStopOrDestructionIsNotReported) {
  test::BridgeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  receiver.attach(*bridge);
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    // Declared before the source, so they are destroyed after it and its callbacks never outlive
    // what they point to.
    test::CallbackRecorder pipelineReports;
    EventLog events;
    auto source = std::make_unique<AudioInputPipeline>("quick-fault", testTone(1), bridge);
    PipelineError error;
    ASSERT_TRUE(source->start(pipelineReports.callbacks(), events.events(), error));
    // The pipeline's own report runs first; the owner's is still queued.
    ASSERT_TRUE(test::pumpUntil([&] { return !pipelineReports.errors.empty(); }));
    if (destroy) {
      // The queued report still gets its turn in the flush below, when the source no longer
      // exists. It has to give up without touching the object.
      source.reset();
    } else {
      source->stop("owner stopped it");
    }
    flushMainLoop();
    EXPECT_TRUE(events.errors.empty());
  }
}

TEST_F(AudioInputPipelineTest, AnUnrequestedStopIsAFailureWithItsReason) {
  test::BridgeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  receiver.attach(*bridge);
  AudioInputPipeline source("ending", testTone(), bridge);
  PipelineError error;
  ASSERT_TRUE(source.start(recorder.callbacks(), log.events(), error));
  // The end of stream has to meet a source that is already delivering, so that it counts as a stop
  // nobody asked for.
  ASSERT_TRUE(test::pumpUntil([&] { return log.started == 1; }));
  // A pipeline passes this event to its sources, which send it downstream. The call takes
  // ownership of the event.
  gst_element_send_event(source.pipeline->pipeline, gst_event_new_eos());
  ASSERT_TRUE(test::pumpUntil([&] { return !log.errors.empty(); }));
  flushMainLoop();
  // The pipeline ends up STOPPED and not in ERROR, yet the owner gets this as a failure, with the
  // stop's reason as the message.
  EXPECT_EQ(log.errors, std::vector<std::string>{"end of stream"});
  EXPECT_TRUE(recorder.reached(PipelineState::STOPPED));
}

TEST_F(AudioInputPipelineTest, FirstBufferWithoutStartedCallbackStillCarriesLevels) {
  test::BridgeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  receiver.attach(*bridge);
  AudioInputPipeline source("quiet", testTone(), bridge);
  AudioInputPipeline::Events events = log.events();
  // Neither this event nor the empty pipeline callbacks passed to start() may be called, and
  // levels must still arrive.
  events.onStarted = nullptr;
  PipelineError error;
  ASSERT_TRUE(source.start({}, std::move(events), error));
  ASSERT_TRUE(test::pumpUntil([&] { return log.levels.size() >= 3 && receiver.count() >= 10; }));
  EXPECT_EQ(log.started, 0);
}

TEST_F(AudioInputPipelineTest, DeviceSourceCapturesThroughTheDevicesOwnElement) {
  // The last field names the element that the fake device creates, and the type check on "src"
  // below looks for it. The device offers one channel, so the source has to convert to stereo.
  test::setTestAudioDevices({{"Desk mic", "Audio/Source", "audio/x-raw, channels=(int)1",
                              "p, device.id=(string)desk", "audiotestsrc"}});
  const AudioDeviceList devices = listAudioInputs();
  std::string message;
  const AudioDevice* mic = findAudioDevice(devices, "desk", "", message);
  ASSERT_NE(mic, nullptr) << message;

  test::BridgeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  receiver.attach(*bridge);
  // The kind is left at its default, which captures from a device.
  AudioSourceSpec spec;
  spec.device = *mic;
  AudioInputPipeline source("desk", spec, bridge);
  EXPECT_EQ(source.spec.deviceJson()["id"], "desk");
  PipelineError error;
  ASSERT_TRUE(source.start(recorder.callbacks(), log.events(), error)) << error.message;
  ASSERT_TRUE(test::pumpUntil([&] { return log.started == 1 && receiver.count() >= 5; }));
  GstElement* src = child(source, "src");
  ASSERT_NE(src, nullptr);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(src), "GstAudioTestSrc");
  gst_object_unref(src);
  // The mono device comes out in the mix format.
  EXPECT_EQ(receiver.received()[1].bytes % 8, 0u);
  GstCaps* caps = nullptr;
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(receiver.pipeline.pipeline), "bridge-src");
  g_object_get(appsrc, "caps", &caps, nullptr);
  gst_object_unref(appsrc);
  ASSERT_NE(caps, nullptr);
  // The bridge takes appsrc's caps from the samples, so they show the format in which the sound
  // left the source.
  EXPECT_TRUE(AudioBridge::isMixFormat(caps));
  gst_caps_unref(caps);
}

TEST_F(AudioInputPipelineTest, SourcesThatCannotBeBuiltAreRefusedWithTheirReason) {
  test::setTestAudioDevices({{"Broken mic", "Audio/Source", "audio/x-raw, channels=(int)2",
                              "p, device.id=(string)broken", ""}});
  const AudioDeviceList devices = listAudioInputs();
  std::string message;
  const AudioDevice* broken = findAudioDevice(devices, "broken", "", message);
  ASSERT_NE(broken, nullptr) << message;

  AudioSourceSpec system;
  system.kind = AudioSourceSpec::Kind::system;
  // Has a name but no device handle, so there is nothing to create an element from.
  AudioSourceSpec noHandle;
  noHandle.device.name = "Mic";
  // Has a handle, but the device can't supply an element. The error has the same code and wording
  // as without a handle.
  AudioSourceSpec noElement;
  noElement.device = *broken;

  struct Row {
    AudioSourceSpec spec;
    const char* code;
    const char* message;
  };
  const Row rows[] = {
      {system, "UNSUPPORTED", "Capturing this Mac's own sound isn't in the media engine yet"},
      {noHandle, "ELEMENT_MISSING", "Could not create a capture element for \"Mic\""},
      {noElement, "ELEMENT_MISSING", "Could not create a capture element for \"Broken mic\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    AudioInputPipeline source("refused", row.spec, bridge);
    PipelineError error;
    EXPECT_FALSE(source.start(recorder.callbacks(), log.events(), error));
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.message, row.message);
    EXPECT_EQ(error.element, "src");
    EXPECT_EQ(error.path, "");
    EXPECT_EQ(error.debug, "");
    EXPECT_FALSE(error.recoverable);
    // A refused start leaves no half-built elements behind, and the state never moves on from
    // INITIALIZING.
    EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(source.pipeline->pipeline)), 0);
    EXPECT_EQ(source.pipeline->state, PipelineState::INITIALIZING);
  }
  // A refusal is told through the return value and the error alone. Neither the owner's events nor
  // the pipeline's callbacks hear of it, even later.
  flushMainLoop();
  EXPECT_TRUE(log.errors.empty());
  EXPECT_TRUE(recorder.transitions.empty());
}

// Takes the values' contents and frees the GValues themselves.
GstMessage* levelMessage(GValue* peak, GValue* rms) {
  GstStructure* s = gst_structure_new_empty("level");
  // A null argument leaves its field out of the message, and g_free accepts null as well.
  if (peak) gst_structure_take_value(s, "peak", peak);
  if (rms) gst_structure_take_value(s, "rms", rms);
  g_free(peak);
  g_free(rms);
  return gst_message_new_element(nullptr, s);
}

// A GstValueArray of doubles, or with `mixed` a GValueArray (which allows
// elements of several types) in which NaN stands for a string element.
GValue* doubles(std::vector<double> values, bool mixed = false) {
  // Zeroed memory is what an uninitialised GValue has to look like before a type is set on it.
  // levelMessage() frees this allocation.
  GValue* array = g_new0(GValue, 1);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* boxed = nullptr;
  if (mixed) {
    boxed = g_value_array_new(static_cast<guint>(values.size()));
  } else {
    gst_value_array_init(array, static_cast<guint>(values.size()));
  }
  for (double v : values) {
    GValue item = G_VALUE_INIT;
    if (mixed && std::isnan(v)) {
      g_value_init(&item, G_TYPE_STRING);
      g_value_set_string(&item, "x");
    } else {
      g_value_init(&item, G_TYPE_DOUBLE);
      g_value_set_double(&item, v);
    }
    if (mixed) {
      g_value_array_append(boxed, &item);
      // g_value_array_append copies the item, so the original has to be cleared here. The call in
      // the other branch takes the item over instead.
      g_value_unset(&item);
    } else {
      gst_value_array_append_and_take_value(array, &item);
    }
  }
  if (mixed) {
    g_value_init(array, g_value_array_get_type());
    // The GValue now owns the array, so nothing else may free it.
    g_value_take_boxed(array, boxed);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return array;
}

GValue* text(const char* value) {
  GValue* v = g_new0(GValue, 1);
  g_value_init(v, G_TYPE_STRING);
  g_value_set_string(v, value);
  return v;
}

TEST(AudioLevelsParse, ReadsPeakAndRmsPairsWithTheFloorForOddValues) {
  gst_init(nullptr, nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    GValue* peak;
    GValue* rms;
    AudioLevels expected;
  };
  std::vector<Row> rows;
  rows.push_back({"stereo", doubles({-3.0, -4.5}), doubles({-10.0, -11.0}), {-3.0, -4.5, -10.0, -11.0}});
  // A single channel is used for left and right alike.
  rows.push_back({"mono counts for both", doubles({-6.0}), doubles({-9.0}), {-6.0, -6.0, -9.0, -9.0}});
  rows.push_back({"extra channels ignored", doubles({-1.0, -2.0, -3.0}), doubles({-4.0, -5.0, 0.0}),
                  {-1.0, -2.0, -4.0, -5.0}});
  // Even plus infinity becomes the floor of -120 and isn't taken as loud. A finite -200 is raised
  // to the same floor.
  rows.push_back({"non-finite and below the floor", doubles({nan, -inf}), doubles({inf, -200.0}),
                  {-120.0, -120.0, -120.0, -120.0}});
  // A bad element affects only its own channel: the -2.0 and -1.0 beside the strings are kept.
  rows.push_back({"not doubles", doubles({nan, -2.0}, true), doubles({-1.0, nan}, true),
                  {-120.0, -2.0, -1.0, -120.0}});
  rows.push_back({"not arrays", text("-3"), nullptr, {-120.0, -120.0, -120.0, -120.0}});
  rows.push_back({"empty arrays", doubles({}), doubles({}), {-120.0, -120.0, -120.0, -120.0}});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    GstMessage* message = levelMessage(row.peak, row.rms);
    // Starts from values that no row expects, so a field the parser left unwritten would show.
    AudioLevels levels{1, 2, 3, 4};
    // A level message counts as read even when its fields are missing or unusable; they then hold
    // the floor.
    EXPECT_TRUE(parseLevelMessage(message, levels));
    EXPECT_EQ(levels.peakLeft, row.expected.peakLeft);
    EXPECT_EQ(levels.peakRight, row.expected.peakRight);
    EXPECT_EQ(levels.rmsLeft, row.expected.rmsLeft);
    EXPECT_EQ(levels.rmsRight, row.expected.rmsRight);
    gst_message_unref(message);
  }
}

TEST(AudioLevelsParse, ReadsTheLevelElementsOwnArraysAndIgnoresOtherMessages) {
  gst_init(nullptr, nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(2);
  GValue item = G_VALUE_INIT;
  g_value_init(&item, G_TYPE_DOUBLE);
  g_value_set_double(&item, -12.5);
  g_value_array_append(array, &item);
  g_value_set_double(&item, -13.5);
  g_value_array_append(array, &item);
  // The structure copies the array for each field, so one array can serve both and is freed once
  // afterwards.
  GstStructure* s = gst_structure_new("level", "peak", g_value_array_get_type(), array, "rms",
                                      g_value_array_get_type(), array, nullptr);
  g_value_array_free(array);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GstMessage* message = gst_message_new_element(nullptr, s);
  AudioLevels levels;
  ASSERT_TRUE(parseLevelMessage(message, levels));
  EXPECT_EQ(levels.peakLeft, -12.5);
  EXPECT_EQ(levels.rmsRight, -13.5);
  gst_message_unref(message);

  // The name has to match as a whole; one that merely begins with "level" is refused, and the
  // levels passed in stay as they were.
  GstMessage* other = gst_message_new_element(nullptr, gst_structure_new_empty("leveller"));
  AudioLevels untouched{1, 2, 3, 4};
  EXPECT_FALSE(parseLevelMessage(other, untouched));
  EXPECT_EQ(untouched.peakLeft, 1);
  EXPECT_EQ(untouched.rmsRight, 4);
  gst_message_unref(other);
  GstMessage* eos = gst_message_new_eos(nullptr);
  EXPECT_FALSE(parseLevelMessage(eos, untouched));
  gst_message_unref(eos);
}

TEST(AudioLevelsJson, RoundsToTenthsWithHalvesAwayFromZero) {
  EXPECT_EQ(AudioLevels{}.toJson().dump(),
            R"({"peak":[-120.0,-120.0],"rms":[-120.0,-120.0]})");
  // Scaled by ten, -3.25 is -32.5, which rounds to -33 and gives -3.3, while -3.24 gives -3.2. The
  // last value, -0.04, rounds to zero, and a negative zero would compare equal too.
  const AudioLevels levels{-3.25, 3.25, -3.24, -0.04};
  const Json json = levels.toJson();
  EXPECT_DOUBLE_EQ(json["peak"][0].get<double>(), -3.3);
  EXPECT_DOUBLE_EQ(json["peak"][1].get<double>(), 3.3);
  EXPECT_DOUBLE_EQ(json["rms"][0].get<double>(), -3.2);
  EXPECT_DOUBLE_EQ(json["rms"][1].get<double>(), 0.0);
}

TEST(AudioSourceSpecJson, DescribesEachKind) {
  AudioSourceSpec tone;
  tone.kind = AudioSourceSpec::Kind::testTone;
  // The name shows whole hertz with the fraction cut off, so 440.9 reads 440 and not 441.
  tone.frequency = 440.9;
  AudioSourceSpec input;
  input.kind = AudioSourceSpec::Kind::input;
  input.inputId = "cam1";
  AudioSourceSpec system;
  system.kind = AudioSourceSpec::Kind::system;
  // The kind isn't set, so this also checks that a spec describes a device by default. Of the four
  // kinds, this is the one whose JSON carries a channel count.
  AudioSourceSpec device;
  device.device.id = "usb-1";
  device.device.name = "Mic";
  device.device.api = "pulse";
  device.device.channels = 2;
  AudioSourceSpec defaultTone;
  defaultTone.kind = AudioSourceSpec::Kind::testTone;

  EXPECT_EQ(tone.deviceJson(),
            (Json{{"id", "test-tone"}, {"name", "Test tone (440 Hz)"}, {"api", "audiotestsrc"}}));
  EXPECT_EQ(defaultTone.deviceJson()["name"], "Test tone (1000 Hz)");
  EXPECT_EQ(input.deviceJson(),
            (Json{{"id", "input:cam1"}, {"name", "Input cam1"}, {"api", "input"}}));
  EXPECT_EQ(system.deviceJson(),
            (Json{{"id", "system"}, {"name", "Internal audio"}, {"api", "pulse-monitor"}}));
  EXPECT_EQ(device.deviceJson(),
            (Json{{"id", "usb-1"}, {"name", "Mic"}, {"api", "pulse"}, {"channels", 2}}));
}

}  // namespace
}  // namespace tolvan
