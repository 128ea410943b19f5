// The capture-device head of an input pipeline over the simulated capture
// devices: format reports, a card frozen by a format change, a camera that
// reports every change, the signal stopping picture and sound together, and
// the card's sound reaching an audio bridge. The simulated card is
// process-wide: every test leaves it at its default format with its signal.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioBridge.h"
#include "capture/CaptureRegistry.h"
#include "capture/DeviceScan.h"
#include "capture/TestCaptureBackend.h"
#include "composition/CompositionBackend.h"
#include "input/FormatReport.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "support/BridgeReceiver.h"
#include "support/BufferCount.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using test::countBuffers;
using test::gstreamer;
using test::pumpUntil;

// Before the capture registry's first use.
const bool kTestCapture = ::setenv("TOLVAN_ENGINE_TEST_CAPTURE", "1", 1) == 0;
// Registered while the statics are set up, so GStreamer starts before the first test; gtest owns
// and deletes the environment. It stands below kTestCapture because statics of one file are set up
// in order, and the variable has to be in place first.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// The Json a report must equal exactly, so fps is the rounded number: 60000/1001 is 59.94006 and
// is expected as 59.94. The format is a Json so that nullptr can stand for caps that name none.
Json report(int width, int height, const char* rate, double fps, bool interlaced, Json format) {
  return {{"width", width}, {"height", height},     {"framerate", rate},
          {"fps", fps},     {"interlaced", interlaced}, {"format", std::move(format)}};
}

TEST(FormatReport, IsMadeFromTheFirstStructureOfTheCaps) {
  struct Case {
    const char* caps;
    std::optional<Json> expected;
  };
  // A missing framerate counts as 0/1, and both interleaved and mixed count as interlaced. The 1x1
  // structure after the semicolon must not show in the result. Without an integer width there is
  // no report at all.
  const Case cases[] = {
      {"video/x-raw, format=NV12, width=1920, height=1080, framerate=30000/1001, "
       "interlace-mode=progressive",
       report(1920, 1080, "30000/1001", 29.97, false, "NV12")},
      {"video/x-raw, format=UYVY, width=640, height=480", report(640, 480, "0/1", 0.0, false, "UYVY")},
      {"video/x-raw, width=640, height=480, framerate=0/1, interlace-mode=interleaved",
       report(640, 480, "0/1", 0.0, true, nullptr)},
      {"video/x-raw, format=I420, width=720, height=576, framerate=60000/1001, "
       "interlace-mode=mixed; video/x-raw, width=1, height=1",
       report(720, 576, "60000/1001", 59.94, true, "I420")},
      {"video/x-raw, format=NV12, height=480", std::nullopt},
      {"video/x-raw, width=(string)640, height=480", std::nullopt},
      {"EMPTY", std::nullopt},
  };
  for (const Case& c : cases) {
    GstCaps* caps = gst_caps_from_string(c.caps);
    // Null means the text did not parse, a slip in the table. "EMPTY" does parse, to caps without
    // a structure, so it gets past this and reaches formatReport.
    ASSERT_NE(caps, nullptr) << c.caps;
    EXPECT_EQ(formatReport(caps), c.expected) << c.caps;
    gst_caps_unref(caps);
  }
}

InputSource simulatedDevice(const std::string& id) {
  const CaptureBackend* backend = CaptureRegistry::backend("test");
  // A function that returns a value cannot use ASSERT, so a missing backend is recorded here and
  // the source goes back without a device. An unknown id also returns one, with no failure
  // recorded.
  EXPECT_NE(backend, nullptr);
  InputSource source;
  source.kind = InputSource::kCapture;
  if (!backend) return source;
  for (CaptureDevice& device : backend->enumerate(gstreamer(), {}, DeviceScan{})) {
    if (device.id != id) continue;
    // The mode is copied out before the next line moves the device, and its modes with it, into
    // the source.
    if (!device.modes.empty()) source.sourceMode = device.modes.front();
    source.device = std::move(device);
  }
  return source;
}

// The caps now set on a pad as text, or an empty string while none are negotiated. The element
// must exist and have that pad: neither is checked.
std::string padCaps(GstElement* element, const char* padName) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  gst_object_unref(pad);
  if (!caps) return {};
  gchar* text = gst_caps_to_string(caps);
  std::string out = text;
  g_free(text);
  gst_caps_unref(caps);
  return out;
}

class CaptureHeadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pipelines go before the card is reset, so none of them is left to see that change. Their
    // events write into this fixture.
    for (auto& input : inputs_) input->stop("test over");
    inputs_.clear();
    std::string error;
    ASSERT_TRUE(controlTestCapture("test:card-1", true, TestCaptureFormat{}, error)) << error;
  }

  // Builds and starts a pipeline that the fixture keeps until TearDown. The reference stays good
  // when further inputs are added, since the vector moves only the owning pointers.
  InputPipeline& start(InputSource source, std::shared_ptr<AudioBridge> audio = nullptr) {
    auto input = std::make_unique<InputPipeline>("cap", std::move(source),
                                                 *findCompositionBackend("cpu"), gstreamer(),
                                                 surfaces_, frames, std::move(audio));
    InputPipeline::Events events;
    events.firstFrame = [this] { ++firstFrames; };
    events.failed = [this](const std::string& message) { failures.push_back(message); };
    events.signalPresent = [this](bool present) { signals.push_back(present); };
    events.formatReport = [this](const Json& format) { reports.push_back(format); };
    events.formatChanged = [this](const Json& format) { changes.push_back(format); };
    PipelineError error;
    EXPECT_TRUE(input->start({}, std::move(events), error)) << error.message;
    inputs_.push_back(std::move(input));
    return *inputs_.back();
  }

  // Returns a borrowed pointer, valid as long as the pipeline keeps the element, or null if there
  // is none of that name. The tests use the null to show that a branch was not built.
  GstElement* element(InputPipeline& input, const char* name) {
    GstElement* found = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline), name);
    if (found) gst_object_unref(found);  // the pipeline holds it
    return found;
  }

  static void control(std::optional<bool> signal, std::optional<TestCaptureFormat> format) {
    std::string error;
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(controlTestCapture("test:card-1", signal, format, error)) << error;
  }

  // Runs the main loop until `produced` has counted `more` buffers beyond
  // its count now.
  static bool waitForMore(const std::atomic<int>& produced, int more) {
    // Measured from the count at the call, so buffers that came earlier do not help. The source's
    // own buffers serve as the clock for checks that nothing happens further down.
    const int target = produced.load() + more;
    return pumpUntil([&] { return produced.load() >= target; });
  }

  std::shared_ptr<FrameBridge> frames = std::make_shared<FrameBridge>();
  int firstFrames = 0;
  std::vector<std::string> failures;
  // Each call in order, compared as a whole, so a repeated or unexpected signal event fails the
  // test too.
  std::vector<bool> signals;
  std::vector<Json> reports;
  // A card's later format arrives here, while a camera's goes into reports like its first.
  std::vector<Json> changes;

 private:
  // Declared before inputs_ and so destroyed after it: the pipelines are handed this manager.
  VideoSurfaceManager surfaces_;
  std::vector<std::unique_ptr<InputPipeline>> inputs_;
};

TEST_F(CaptureHeadTest, ACardWhoseFormatChangesIsFrozenAfterOneReport) {
  InputPipeline& input = start(simulatedDevice("test:card-1"));
  GstElement* deinterlace = element(input, "deinterlace");
  ASSERT_NE(deinterlace, nullptr);
  const auto produced = countBuffers(element(input, "src"), "src");
  const auto leaving = countBuffers(deinterlace, "sink");
  ASSERT_TRUE(pumpUntil([&] { return firstFrames == 1 && reports.size() == 1; }));
  EXPECT_EQ(reports[0], report(1920, 1080, "30/1", 30.0, false, "UYVY"));
  EXPECT_NE(padCaps(element(input, "format"), "src").find("format=(string)I420"),
            std::string::npos)
      << "converted for a compositor in system memory";

  TestCaptureFormat hd;
  hd.width = 1280;
  hd.height = 720;
  hd.rateNumerator = 60;
  hd.interlaced = true;
  control(std::nullopt, hd);
  ASSERT_TRUE(pumpUntil([&] { return changes.size() == 1; }));
  EXPECT_EQ(changes[0], report(1280, 720, "60/1", 60.0, true, "UYVY"));
  // Read once the change has been reported, so a width still at 1920 shows that the new caps never
  // got as far as the deinterlacer.
  const std::string capsBefore = padCaps(deinterlace, "sink");
  EXPECT_NE(capsBefore.find("width=(int)1920"), std::string::npos) << "the caps event was dropped";

  // Frozen: a third format is neither reported nor let through, and no
  // picture leaves the head while the source goes on.
  control(std::nullopt, TestCaptureFormat{});
  // Five source buffers give pictures already on their way time to pass before the count is taken.
  // The ten after them must then add nothing.
  ASSERT_TRUE(waitForMore(*produced, 5));
  const int frozenAt = leaving->load();
  ASSERT_TRUE(waitForMore(*produced, 10));
  EXPECT_EQ(leaving->load(), frozenAt);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(padCaps(deinterlace, "sink"), capsBefore);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(CaptureHeadTest, ACameraReportsEachFormatThatDiffersFromItsFirst) {
  InputPipeline& input = start(simulatedDevice("test:camera-a"));
  EXPECT_EQ(element(input, "deinterlace"), nullptr) << "only cards are deinterlaced";
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports[0], report(320, 180, "30/1", 30.0, false, "NV12"));

  GstElement* filter = element(input, "test-caps");
  // Changes the camera's format in the running pipeline by swapping the caps its filter allows.
  auto setSize = [&](int width, int height) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                        "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    // The filter holds its own reference, so this one is released.
    gst_caps_unref(caps);
  };
  setSize(640, 360);
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 2; }));
  EXPECT_EQ(reports[1]["width"], 640);
  // Back to the first format: nothing to report, so the next report is the
  // one after.
  setSize(320, 180);
  // Waits until 320 is really in force. Otherwise 160x90 could replace it before any buffer
  // carried it, and the return to the first format would go untested.
  ASSERT_TRUE(pumpUntil(
      [&] { return padCaps(filter, "src").find("width=(int)320") != std::string::npos; }));
  setSize(160, 90);
  ASSERT_TRUE(pumpUntil([&] { return reports.size() == 3; }));
  // Had the return to 320 been reported, it would stand here and 160 would come after it.
  EXPECT_EQ(reports[2]["width"], 160);
  EXPECT_TRUE(changes.empty());
  const uint64_t before = frames->frames.load();
  ASSERT_TRUE(pumpUntil([&] { return frames->frames.load() > before + 3; }))
      << "a camera keeps delivering";
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(CaptureHeadTest, WithoutSignalNeitherPictureNorSoundLeavesACard) {
  test::BridgeReceiver mixer;
  ASSERT_TRUE(mixer.ok());
  auto audio = std::make_shared<AudioBridge>();
  // Attached before the pipeline starts, so the first sound already finds a receiver.
  mixer.attach(*audio);
  InputPipeline& input = start(simulatedDevice("test:card-1"), audio);
  EXPECT_EQ(input.describe()["decoder"], nullptr);
  const auto produced = countBuffers(element(input, "src"), "src");
  const auto pictures = countBuffers(element(input, "deinterlace"), "sink");
  const auto sound = countBuffers(element(input, "audio-in"), "sink");
  ASSERT_TRUE(pumpUntil([&] { return firstFrames == 1 && mixer.count() >= 3; }));

  const std::string soundCaps = padCaps(element(input, "audio-handoff"), "sink");
  for (const char* field : {"format=(string)F32LE", "rate=(int)48000", "channels=(int)2"}) {
    EXPECT_NE(soundCaps.find(field), std::string::npos) << soundCaps;
  }
  const auto received = mixer.received().back();
  // Guards the division below. As an example, 10 ms of sound is 480 frames or 3840 bytes, which
  // gives 384000 bytes a second, or 8 times 48000.
  ASSERT_GT(received.duration, 0u);
  // 8 bytes a frame: two 32-bit float channels, 48000 frames a second.
  EXPECT_NEAR(static_cast<double>(received.bytes) * 1e9 / static_cast<double>(received.duration),
              8.0 * 48000, 8.0 * 48000 * 0.01);

  control(false, std::nullopt);
  // Equal to a lone false, so a signal present from the start is not announced.
  ASSERT_TRUE(pumpUntil([&] { return signals == std::vector<bool>{false}; }));
  // The source keeps producing without a signal, which is why its count can still time the wait.
  // These three buffers let picture and sound under way drain before the counts are read.
  ASSERT_TRUE(waitForMore(*produced, 3));
  const int picturesAt = pictures->load();
  const int soundAt = sound->load();
  const std::size_t mixerAt = mixer.count();
  ASSERT_TRUE(waitForMore(*produced, 10));
  EXPECT_EQ(pictures->load(), picturesAt);
  EXPECT_EQ(sound->load(), soundAt);
  EXPECT_EQ(mixer.count(), mixerAt);
  EXPECT_NE(padCaps(element(input, "test-caps"), "src"), "") << "the caps stay set";

  control(true, std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return signals == std::vector<bool>{false, true}; }));
  // All three have to move again, since picture and sound take separate branches and one could
  // come back without the other.
  ASSERT_TRUE(pumpUntil([&] {
    return pictures->load() > picturesAt && sound->load() > soundAt && mixer.count() > mixerAt;
  }));
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(CaptureHeadTest, OnlyACardAskedForItsSoundWithABridgeGetsASoundBranch) {
  struct Case {
    const char* label;
    bool embeddedAudio;
    bool bridge;
    bool branch;
  };
  const Case cases[] = {
      {"sound asked, with a bridge", true, true, true},
      {"sound not asked", false, true, false},
      {"no bridge", true, false, false},
  };
  // Pipelines from earlier cases run on until TearDown, so up to three share the simulated card
  // here.
  for (const Case& c : cases) {
    InputSource source = simulatedDevice("test:card-1");
    source.embeddedAudio = c.embeddedAudio;
    InputPipeline& input = start(source, c.bridge ? std::make_shared<AudioBridge>() : nullptr);
    // Looked up right after start, without running the main loop: the branch has to be there as
    // soon as start returns. Checking both audio-src and audio-handoff catches a branch built only
    // in part.
    EXPECT_EQ(element(input, "audio-src") != nullptr, c.branch) << c.label;
    EXPECT_EQ(element(input, "audio-handoff") != nullptr, c.branch) << c.label;
  }
}

}  // namespace
}  // namespace tolvan
