// AJA capture heads over stand-ins of the AJA elements, which Debian doesn't
// ship: the card's input, the demuxer's pads linked now or when they appear,
// the sound only when asked; then an AJA input of a production engine that
// goes live and follows its signal.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/BridgeReceiver.h"
#include "support/ElementState.h"
#include "support/HeadBuild.h"
#include "support/ListedTestDevices.h"
#include "support/StandInAja.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

using test::pumpUntil;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

class AjaCapture : public ::testing::Test {
 protected:
  // Once for the suite, since element and device provider registrations last as long as the
  // process. SetUp() then only changes which devices are listed.
  static void SetUpTestSuite() {
    test::registerTestAudioDevices();
    test::registerStandInAja();
  }
  void SetUp() override {
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    test::setTestAudioDevices({{"Kona 5", "Video/Source", "video/x-raw", "",
                                "ajasrc device-identifier=0", "TolvanTestAjaDevice"}});
    // Looked up after the device list is set, because the card has to be in that list to be found.
    card = test::listedTestDevice("aja");
  }
  // The variable, the device list and the pad switch outlive the fixture object, so they are put
  // back for whichever test runs next.
  void TearDown() override {
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    test::setTestAudioDevices({});
    test::setAjaDemuxAddsPadsLater(false);
  }

  bool build(const CaptureDevice& device, const CaptureOptions& options) {
    return built.build("aja", device, nullptr, options);
  }
  GstElement* element(const char* name) const { return built.element(name); }

  // Ends each branch the head has in a sink and plays the pipeline.
  void play() {
    // Without sound head.audio is null and its branch is passed over. With sync and async off, the
    // sinks neither wait for the clock nor hold up the state change until a first buffer arrives,
    // which matters when pads appear late.
    for (GstElement* end : {head.video, head.audio}) {
      if (!end) continue;
      GstElement* sink = gst_element_factory_make("fakesink", nullptr);
      g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
      gst_bin_add(GST_BIN(built.pipeline->pipeline), sink);
      ASSERT_TRUE(gst_element_link(end, sink));
    }
    ASSERT_NE(gst_element_set_state(built.pipeline->pipeline, GST_STATE_PLAYING),
              GST_STATE_CHANGE_FAILURE);
  }

  CaptureDevice card;
  test::HeadBuild built;
  // These two refer into `built`, so they must be declared after it.
  CaptureHead& head = built.head;
  PipelineError& error = built.error;
};

TEST_F(AjaCapture, TheCardsInputAndTheDemuxersPads) {
  struct Case {
    const char* connection;
    bool sound;
    bool padsLater;
  };
  // The four rows cover each pairing of sound on or off with pads at once or later.
  for (const Case& c : {Case{"auto", false, false}, Case{"sdi-1", true, false},
                        Case{"hdmi-1", true, true}, Case{"auto", false, true}}) {
    SCOPED_TRACE(std::string(c.connection) + (c.sound ? " with sound" : "") +
                 (c.padsLater ? ", pads later" : ""));
    // Set before build(), so that the demuxer made there already follows it.
    test::setAjaDemuxAddsPadsLater(c.padsLater);
    CaptureOptions options;
    options.connection = c.connection;
    options.embeddedAudio = c.sound;
    ASSERT_TRUE(build(card, options)) << error.message;
    GstElement* src = element("src");
    GstElement* demux = element("demux");
    ASSERT_NE(src, nullptr);
    ASSERT_NE(demux, nullptr);
    EXPECT_EQ(test::enumNick(src, "input-source"), c.connection);
    EXPECT_EQ(head.video, element("aja-video"));
    // Both sides are null when no sound was asked for, so the next line checks which of the two
    // cases it is.
    EXPECT_EQ(head.audio, element("aja-audio"));
    EXPECT_EQ(head.audio != nullptr, c.sound);
    EXPECT_TRUE(head.signalWatch);
    EXPECT_EQ(test::linkedElement(src, "src"), demux);
    // With late pads the head is complete but its video branch is still open at this point; play()
    // has to run before it can close.
    EXPECT_EQ(test::linkedElement(head.video, "sink"), c.padsLater ? nullptr : demux);

    play();
    // Linked at once, or as soon as the first picture makes the pads.
    ASSERT_TRUE(pumpUntil([&] {
      // The test of c.sound comes first, so linkedElement() is never asked about a null audio
      // branch.
      return test::linkedElement(head.video, "sink") == demux &&
             (!c.sound || test::linkedElement(head.audio, "sink") == demux);
    }));
    GstPad* audioPad = nullptr;
    // The video link may be made before the audio pad exists, so the pad is waited for. Polling
    // stops at the first non-null pad, which leaves exactly one reference to release below.
    ASSERT_TRUE(pumpUntil([&] { return (audioPad = gst_element_get_static_pad(demux, "audio")); }));
    EXPECT_EQ(gst_pad_is_linked(audioPad), c.sound) << "an audio pad nobody asked for stays unlinked";
    gst_object_unref(audioPad);
    // Ends this round's pipeline before the next round builds into the same `built`.
    built.pipeline->teardown();
  }
}

TEST_F(AjaCapture, ACardWithoutItsHandleIsRefused) {
  CaptureDevice unplugged = card;
  // The pointer is cleared by hand on the next line, so its reference is given back first.
  gst_object_unref(unplugged.device);
  unplugged.device = nullptr;
  unplugged.name = "Aja";
  ASSERT_FALSE(build(unplugged, CaptureOptions{}));
  EXPECT_EQ(error.code, "BAD_REQUEST");
  EXPECT_EQ(error.message, "No AJA device for \"Aja\"");
  EXPECT_EQ(error.element, "src");
  EXPECT_FALSE(error.recoverable);
  // A refused build leaves no source element behind, although the error names "src" as the one
  // concerned.
  EXPECT_EQ(element("src"), nullptr);
}

// Through a production engine, with pads that appear only once the card
// delivers: live, its sound at the audio bridge, and its signal followed.
TEST_F(AjaCapture, AnInputGoesLiveWithItsSoundAndFollowsItsSignal) {
  test::setAjaDemuxAddsPadsLater(true);
  test::Harness h;
  CaptureOptions options;
  options.embeddedAudio = true;
  std::string message;
  ASSERT_TRUE(h.engine->addCapture("aja", card, std::nullopt, options, message)) << message;
  // Refers into the engine, so it must not be used after removeInput() at the end.
  ProductionEngine::Input& input = *h.engine->find("aja");
  ASSERT_NE(input.audioBridge, nullptr);
  test::BridgeReceiver mixer;
  ASSERT_TRUE(mixer.ok());
  mixer.attach(*input.audioBridge);
  ASSERT_TRUE(pumpUntil([&] { return input.state == "live"; })) << input.error;
  ASSERT_TRUE(pumpUntil([&] { return mixer.count() >= 3; })) << "the card's sound";

  // Goes through the recorded events afresh at each call, so the counts below grow as the engine
  // reports changes.
  auto signals = [&h] {
    std::vector<bool> out;
    for (const auto& [event, data] : h.events) {
      if (event == "input.signal" && data["inputId"] == "aja") out.push_back(data["present"]);
    }
    return out;
  };
  GstElement* src = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline->pipeline), "src");
  ASSERT_NE(src, nullptr);
  // Later checks are relative to this count. If it is 1, losing the signal makes it 2 with
  // signals()[1] false, and its return makes it 3 with the last one true.
  const size_t before = signals().size();  // the format report's
  g_object_set(src, "signal", FALSE, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return signals().size() == before + 1; }));
  g_object_set(src, "signal", TRUE, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return signals().size() == before + 2; }));
  gst_object_unref(src);
  EXPECT_EQ(signals().back(), true);
  EXPECT_EQ(signals()[before], false);
  // Losing and regaining the signal is reported by events alone; the input ends up live as before.
  EXPECT_EQ(input.state, "live");
  h.engine->removeInput("aja");
}

}  // namespace
}  // namespace tolvan
