// DeckLink capture heads over devices of the test device provider whose
// element is the plug-in's real decklinkvideosrc (it loads without a card or
// driver): the mode opened for a camera, the connection, the embedded sound;
// then inputs of a production engine: one that can't open without the
// driver, and a card stand-in whose signal comes and goes.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/ElementState.h"
#include "support/HeadBuild.h"
#include "support/ListedTestDevices.h"
#include "support/StderrCapture.h"
#include "support/TestAudioDevices.h"
#include "support/TestCaptureSource.h"

namespace tolvan {
namespace {

using test::pumpUntil;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Devices of this type are claimed by the DeckLink backend, whatever element they create. That is
// what lets a test source stand in for a card further down.
constexpr const char* kDeckLinkType = "TolvanTestDecklinkDevice";

// The name is always "Cam", which the expected error messages quote. The properties passed in are
// appended to a structure that is already begun, so they are given without a structure name in
// front.
test::TestAudioDeviceSpec deckLink(const std::string& caps, const std::string& element,
                                   const std::string& properties) {
  return {"Cam", "Video/Source", caps,
          "p, model-name=(string)\"DeckLink Mini Recorder\", " + properties, element,
          kDeckLinkType};
}

// Rates are fractions, so that 29.97 can be given exactly as 30000/1001. The denominator is left
// out for whole rates.
CameraMode mode(int32_t width, int32_t height, int32_t numerator, int32_t denominator = 1) {
  CameraMode out;
  out.format = "UYVY";
  out.width = width;
  out.height = height;
  out.rateNumerator = numerator;
  out.rateDenominator = denominator;
  return out;
}

class DeckLinkBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::registerTestAudioDevices();
    // A failure here reports the missing plug-in once for the suite, ahead of the builds that
    // depend on it.
    ASSERT_TRUE(test::gstreamer().hasElement("decklinkvideosrc"))
        << "Debian's DeckLink plug-in (gstreamer1.0-plugins-bad) is needed";
  }
  void TearDown() override { test::setTestAudioDevices({}); }

  // A camera-kind device as listed, with persistent id 12345 and device number 1.
  static CaptureDevice camera() {
    test::setTestAudioDevices({deckLink("video/x-raw, format=UYVY, width=1920, height=1080, "
                                        "framerate=25/1",
                                        "decklinkvideosrc",
                                        "persistent-id=(gint64)12345, device-number=(int)1")});
    return test::listedTestDevice("decklink");
  }

  // A null mode means that none was chosen. The outcome is left in the fixture's build object, so
  // elements, head and error are to be read before the next call.
  bool build(const CaptureDevice& device, const CameraMode* cameraMode,
             const CaptureOptions& options = {}) {
    return built.build("decklink", device, cameraMode, options);
  }
  GstElement* element(const char* name) const { return built.element(name); }

  test::HeadBuild built;
  // These two are references into the object above, which therefore has to be declared before
  // them.
  CaptureHead& head = built.head;
  PipelineError& error = built.error;
};

TEST_F(DeckLinkBuild, ACameraOpensThePlugInsModeOfItsSizeAndRate) {
  const CaptureDevice device = camera();
  ASSERT_EQ(device.kind, "camera");
  struct Case {
    CameraMode mode;
    const char* nick;  // empty: refused
  };
  // The nick joins lines, scan and rate: 1280x720 at 60000/1001 is 59.94 frames a second, so
  // "720p5994". 720x576 exists twice, as "pal-p" at 50 and as the interlaced "pal" at 25, so the
  // size alone doesn't settle the mode. The last two cases show that nothing is rounded to a
  // neighbour: an odd size is refused, and so is 26 frames a second in a size that is otherwise
  // known.
  const Case cases[] = {
      {mode(1920, 1080, 25), "1080p25"},
      {mode(1920, 1080, 30000, 1001), "1080p2997"},
      {mode(1280, 720, 60000, 1001), "720p5994"},
      {mode(3840, 2160, 30), "2160p30"},
      // Sizes and rates the plug-in names by names of their own.
      {mode(2048, 1080, 25), "2kdcip25"},
      {mode(4096, 2160, 30), "4kdcip30"},
      {mode(7680, 4320, 30), "8kp30"},
      {mode(720, 576, 50), "pal-p"},
      // Only interlaced: the plug-in names them by their field rate.
      {mode(720, 576, 25), "pal"},
      {mode(720, 486, 30000, 1001), "ntsc"},
      {mode(1920, 1080, 30000, 1001), "1080p2997"},
      {mode(1234, 568, 25), ""},
      {mode(1920, 1080, 26), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.mode.toJson()));
    // This local hides the fixture's member of the same name inside the loop. The member is still
    // the one that build, element, head and error use.
    const bool built = build(device, &c.mode);
    if (*c.nick) {
      ASSERT_TRUE(built) << error.message;
      // The head has to name the very element in the bin, and the test stops here if not, since
      // the next line reads a property from it.
      ASSERT_EQ(head.video, element("src"));
      EXPECT_EQ(test::enumNick(head.video, "mode"), c.nick);
      EXPECT_TRUE(head.signalWatch);
      EXPECT_EQ(head.label, "");
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(error.code, "BAD_REQUEST");
      EXPECT_EQ(error.element, "src");
      // Trying again can't help when the plug-in has no such mode, so the error is marked as not
      // recoverable.
      EXPECT_FALSE(error.recoverable);
    }
  }
  // Index 11 is the 1234x568 case, so a case added above it shifts this number. It is built again
  // because the error left by the loop belongs to the last case, the one at 26 frames a second.
  ASSERT_FALSE(build(device, &cases[11].mode));
  EXPECT_EQ(error.message, "\"Cam\" has no mode for 1234x568 at 25.000000 fps");
}

TEST_F(DeckLinkBuild, ACardFollowsItsSignalWhateverModeIsPassed) {
  // Format detection is the one property that makes this device a card and the one from camera() a
  // camera. Size and rate are the same in both.
  test::setTestAudioDevices({deckLink("video/x-raw, format=UYVY, width=1920, height=1080, "
                                      "framerate=25/1",
                                      "decklinkvideosrc",
                                      "supports-format-detection=(boolean)true")});
  const CaptureDevice card = test::listedTestDevice("decklink");
  ASSERT_EQ(card.kind, "card");
  const CameraMode asked = mode(1920, 1080, 25);
  ASSERT_TRUE(build(card, &asked)) << error.message;
  // The 1080p25 that was asked for is a mode the plug-in has, so "auto" shows that it was ignored
  // for a card and not that it couldn't be found.
  EXPECT_EQ(test::enumNick(element("src"), "mode"), "auto");
  // From here on the provider holds the camera and no longer the card.
  const CaptureDevice device = camera();
  ASSERT_TRUE(build(device, nullptr)) << error.message;
  EXPECT_EQ(test::enumNick(element("src"), "mode"), "auto") << "a camera given no mode";
}

TEST_F(DeckLinkBuild, TheConnectionAskedOrTheCardsOwn) {
  const CaptureDevice device = camera();
  const CameraMode asked = mode(1920, 1080, 25);
  struct Case {
    const char* connection;
    const char* set;  // empty: refused
  };
  // The three accepted names are those the DeckLink records list as their connections. Each is
  // handed to the element as the nick of the same name.
  for (const Case& c : {Case{"auto", "auto"}, Case{"sdi", "sdi"}, Case{"hdmi", "hdmi"},
                        Case{"optical", ""}}) {
    SCOPED_TRACE(c.connection);
    CaptureOptions options;
    options.connection = c.connection;
    const bool built = build(device, &asked, options);
    if (*c.set) {
      ASSERT_TRUE(built) << error.message;
      EXPECT_EQ(test::enumNick(element("src"), "connection"), c.set);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(error.code, "BAD_REQUEST");
      // The message can be written out because only one case is refused. A second one would need
      // its own text in the table.
      EXPECT_EQ(error.message, "DeckLink has no connection \"optical\"");
      EXPECT_EQ(error.element, "src");
    }
  }

  // A record can outlive its device. The copy keeps its name and details but has no device to
  // create an element from, and the original stays usable.
  CaptureDevice unplugged = device;
  gst_object_unref(unplugged.device);
  unplugged.device = nullptr;
  ASSERT_FALSE(build(unplugged, &asked));
  EXPECT_EQ(error.code, "BAD_REQUEST");
  EXPECT_EQ(error.message, "No DeckLink device for \"Cam\"");
  // The refusal comes before a source exists, unlike a refused mode or connection, where the error
  // names the "src" element.
  EXPECT_EQ(element("src"), nullptr);
}

TEST_F(DeckLinkBuild, EmbeddedSoundFromTheSameCard) {
  const CaptureDevice listed = camera();
  const CameraMode asked = mode(1920, 1080, 25);
  struct Case {
    const char* label;
    Json details;
    int32_t channels;
    bool asked;
    int64_t persistentId;  // expected; below -1: no sound at all
    int deviceNumber;
  };
  // The listed details hold persistent id 12345 and device number 1. The variants differ from them
  // in the persistent id alone, so a change in the result can be put down to that field.
  const Json both = listed.details;
  Json negative = both;
  negative["persistentId"] = -1;
  Json numberOnly = both;
  numberOnly["persistentId"] = nullptr;
  // In the first case the expected number is 0 although the details say 1: once the persistent id
  // is set, the number is left untouched. A negative or null id leaves -1 on the element and sets
  // the number to 1. With empty details neither is set, and the element shows -1 and 0. In the
  // last two cases -2 marks that no sound element may exist, whether the card has no channels or
  // the sound wasn't asked for.
  const Case cases[] = {
      {"by its persistent id", both, 2, true, 12345, 0},
      {"a negative id: by its number", negative, 2, true, -1, 1},
      {"no id: by its number", numberOnly, 2, true, -1, 1},
      {"neither: no selection", Json::object(), 2, true, -1, 0},
      {"a card without sound", both, 0, true, -2, 0},
      {"sound not asked", both, 2, false, -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CaptureDevice device = listed;
    // Only the copied record is changed. The device behind it is the same in each case, so the
    // picture side of the build stays alike.
    device.details = c.details;
    device.embeddedAudioChannels = c.channels;
    CaptureOptions options;
    options.embeddedAudio = c.asked;
    ASSERT_TRUE(build(device, &asked, options)) << error.message;
    GstElement* audio = element("audio-src");
    // Holds for the cases without sound too, where both sides have to be null.
    EXPECT_EQ(head.audio, audio);
    if (c.persistentId < -1) {
      EXPECT_EQ(audio, nullptr);
      continue;
    }
    ASSERT_NE(audio, nullptr);
    // The element's name is given by the backend and says nothing about its kind, so the factory
    // is checked as well.
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(audio)), "decklinkaudiosrc");
    // g_object_get writes through these pointers without checking their types, so their widths
    // must match the properties: 64 bits for the persistent id, an int for the number.
    gint64 persistentId = 0;
    gint deviceNumber = 0;
    g_object_get(audio, "persistent-id", &persistentId, "device-number", &deviceNumber, nullptr);
    EXPECT_EQ(persistentId, c.persistentId);
    EXPECT_EQ(deviceNumber, c.deviceNumber);
    EXPECT_EQ(test::enumNick(audio, "channels"), "2");
  }

  // Without the plug-in's audio element the card gives its picture alone.
  test::WithoutElements gone({"decklinkaudiosrc"});
  // Sound is asked for and the card has it, so only the hidden element can be the reason that the
  // head has none. The build must succeed all the same.
  CaptureOptions options;
  options.embeddedAudio = true;
  ASSERT_TRUE(build(listed, &asked, options)) << error.message;
  EXPECT_EQ(head.audio, nullptr);
  EXPECT_EQ(element("audio-src"), nullptr);
  EXPECT_EQ(head.video, element("src"));
}

// Inputs of a production engine composing on the processor.
class DeckLinkInput : public DeckLinkBuild {
 protected:
  // The variable has to be set before a test creates its engine, so it is done here and not in the
  // tests.
  void SetUp() override { setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1); }
  void TearDown() override {
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    // The base class clears the provider's devices. Without this call they would stay listed for
    // the next test.
    DeckLinkBuild::TearDown();
  }

  // The input's "input.signal" events, "present" of each.
  static std::vector<bool> signals(const test::Harness& h) {
    std::vector<bool> out;
    for (const auto& [event, data] : h.events) {
      if (event == "input.signal" && data["inputId"] == "cam") out.push_back(data["present"]);
    }
    return out;
  }
};

// Without Blackmagic's driver the card can't be opened: the input fails at
// the device and is retried, and the engine runs on.
TEST_F(DeckLinkInput, WithoutTheDriverTheInputFailsAndIsRetried) {
  test::setTestAudioDevices({deckLink("video/x-raw, format=UYVY, width=1920, height=1080, "
                                      "framerate=25/1",
                                      "decklinkvideosrc", "device-number=(int)0")});
  const CaptureDevice device = test::listedTestDevice("decklink");
  test::Harness h;
  std::string error;
  // A second input that has nothing to do with the card. It has to stay live while the card fails,
  // which shows that the failure is confined to its own input.
  ASSERT_TRUE(h.engine->addTestSignal("bars", TestSignalConfig{}, std::nullopt, error)) << error;
  ProductionEngine::Input& bars = *h.engine->find("bars");
  ASSERT_TRUE(pumpUntil([&] { return bars.state == "live"; }));
  // The capture starts before the card is added, so that the record of the first failed opening is
  // in it.
  test::StderrCapture logs;
  ASSERT_TRUE(h.engine->addCapture("cam", device, std::nullopt, CaptureOptions{}, error)) << error;
  ProductionEngine::Input& input = *h.engine->find("cam");
  ASSERT_TRUE(pumpUntil([&] { return input.state == "error"; }));
  // Only the start of the message is compared, because the text after it comes from the failed
  // opening and isn't fixed here.
  EXPECT_EQ(input.error.rfind("Couldn't open \"Cam\": ", 0), 0u) << input.error;
  // Opened again after its wait, and failing again.
  ASSERT_TRUE(pumpUntil([&] { return input.restarts >= 1 && input.state == "error"; }))
      << input.state;
  EXPECT_EQ(bars.state, "live");

  int failures = 0;
  for (const Json& line : logs.jsonLines()) {
    const std::string message = line.value("message", "");
    if (message.rfind("Source pipeline ", 0) != 0) continue;
    // "Source pipeline " is 16 characters long, and what follows it is a JSON record. Lines with
    // another beginning are skipped above, as they would not parse.
    const Json record = Json::parse(message.substr(16));
    if (record.value("result", "") != "start-failed") continue;
    EXPECT_EQ(record["stage"], "device-open") << message;
    ++failures;
  }
  // One failure for the first opening and one for the retry. More are allowed, since the input may
  // have tried again before the log is read.
  EXPECT_GE(failures, 2);
  // The state checked earlier shows only one moment. Going through the events also catches a short
  // error of the other input that was over by then.
  for (const auto& [event, data] : h.events) {
    if (data.value("inputId", "") != "bars") continue;
    EXPECT_NE(data.value("state", ""), "error") << data.dump();
  }
  EXPECT_TRUE(signals(h).empty()) << "a card that never opened reports no signal";
}

// A card stand-in that sends frames and flips its "signal" property.
TEST_F(DeckLinkInput, ACardReportsItsSignalComingAndGoing) {
  // The device is claimed as DeckLink by its type, but the element it creates is the test source.
  // Format detection makes it a card, which is why no mode is passed when the input is added.
  test::setTestAudioDevices({deckLink("video/x-raw, format=UYVY, width=320, height=240, "
                                      "framerate=30/1",
                                      test::kTestCaptureSource,
                                      "supports-format-detection=(boolean)true")});
  const CaptureDevice card = test::listedTestDevice("decklink");
  ASSERT_EQ(card.kind, "card");
  test::Harness h;
  std::string error;
  ASSERT_TRUE(h.engine->addCapture("cam", card, std::nullopt, CaptureOptions{}, error)) << error;
  ProductionEngine::Input& input = *h.engine->find("cam");
  ASSERT_TRUE(pumpUntil([&] { return input.state == "live"; })) << input.error;
  // The lookup returns a reference of its own, which is given back once the signal has been
  // flipped for the last time.
  GstElement* src = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline->pipeline), "src");
  ASSERT_NE(src, nullptr);
  // Events may already have come by the time the input is live, so the checks below count from
  // here and don't expect a fixed total.
  const size_t before = signals(h).size();  // the format report's
  g_object_set(src, "signal", FALSE, nullptr);
  // Waiting for the event before the next flip keeps the two changes apart, so that each is seen
  // to send one event of its own.
  ASSERT_TRUE(pumpUntil([&] { return signals(h).size() == before + 1; }));
  g_object_set(src, "signal", TRUE, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return signals(h).size() == before + 2; }));
  gst_object_unref(src);
  const std::vector<bool> seen = signals(h);
  // The events from before the first flip are skipped. With one of them, three are seen in all and
  // the last two are compared.
  EXPECT_EQ(std::vector<bool>(seen.begin() + static_cast<long>(before), seen.end()),
            (std::vector<bool>{false, true}));
  // The input keeps the last report as its own state, so it has to agree with the final event.
  EXPECT_EQ(input.signal, true);
}

}  // namespace
}  // namespace tolvan
