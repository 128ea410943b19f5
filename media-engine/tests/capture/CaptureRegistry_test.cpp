// The capture registry over a test device provider: platform, DeckLink and
// AJA records, which backend claims which device, backends' availability,
// and listings on the device-scan thread answered on the main loop.
#include "capture/CaptureRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/DeviceScanThread.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/ListedTestDevices.h"
#include "support/StandInAja.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

using test::TestAudioDeviceSpec;
using test::WithoutElements;

// Registered from a static initialiser, because the listings below need GStreamer started before a
// fixture sets up its devices.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr const char* kRaw1080 = "video/x-raw, format=NV12, width=1920, height=1080, framerate=30/1";
constexpr const char* kRaw720 = "video/x-raw, format=YUY2, width=1280, height=720, framerate=60/1";
constexpr const char* kH264 = "video/x-h264, width=1920, height=1080, framerate=30/1";

// The order of the parameters follows what the tests vary most: the caps give the modes, the
// properties and the launch text of the element give paths and identifiers, and the type name can
// decide which backend claims the device.
TestAudioDeviceSpec video(std::string name, std::string caps, std::string props = "",
                          std::string element = "videotestsrc", std::string type = "") {
  return {std::move(name), "Video/Source", std::move(caps), std::move(props), std::move(element),
          std::move(type)};
}

// Sound inputs are never listed themselves in these tests. They are there to be paired with a
// picture device by name.
TestAudioDeviceSpec audio(std::string name) {
  return {std::move(name), "Audio/Source", "audio/x-raw, channels=(int)2", "", ""};
}

// The type name alone is enough for a claim: below, a device with this type, no name and no
// properties is still listed by the DeckLink backend.
constexpr const char* kDeckLinkType = "TolvanTestDecklinkDevice";
constexpr const char* kAjaType = "TolvanTestAjaDevice";

class CaptureRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::registerTestAudioDevices();
    // Debian has no AJA plug-in; stand-ins make the AJA backend available.
    test::registerStandInAja();
  }
  // The provider's device list outlives a single test, so it is emptied to keep one test's devices
  // out of the next one's listing.
  void TearDown() override { test::setTestAudioDevices({}); }

  // Devices of the machine's own providers are left out.
  static std::vector<CaptureDevice> ours() { return test::listedTestDevices(); }

  // Joining backend and id in one string lets a single comparison check the claim, the id and the
  // order, and makes a failure readable.
  static std::vector<std::string> ids(const std::vector<CaptureDevice>& devices) {
    std::vector<std::string> out;
    for (const CaptureDevice& device : devices) out.push_back(device.backend + " " + device.id);
    return out;
  }
};

TEST_F(CaptureRegistryTest, PlatformRecordsFromTheMonitoredDevices) {
  // Nine devices go in and six come out: the two sound inputs are not cameras, and the one with
  // only H.264 has no usable mode. An id is the device path if the properties or the element give
  // one, otherwise the name, and "Camera" if the name is empty too.
  test::setTestAudioDevices({
      video("Cam Link 4K", std::string(kRaw1080) + "; image/jpeg, width=1920, height=1080, framerate=60/1",
            "p, device.path=(string)/dev/video4, device.api=(string)v4l2"),
      audio("USB Capture HDMI Audio"),
      video("USB Capture HDMI", kRaw720, "", "tolvantestcapturesrc device-path=/dev/video7"),
      video("Webcam", kRaw720),
      video("H264 Only", kH264, "p, device.path=(string)/dev/video9"),
      video("Webcam", kRaw1080),
      video("", kRaw720, "", ""),
      video("Live Gamer Ultra", kRaw720, "", "", "TolvanTestKsVideoDevice"),
      audio("Microphone"),
  });
  const auto devices = ours();
  struct Row {
    const char* id;
    const char* name;
    const char* api;
    const char* vendor;
    const char* paired;
    size_t modes;
  };
  // None of the devices states a vendor, so those expected here are worked out from the names. The
  // pairing works although the sound input stands before its camera in the list, while
  // "Microphone" is paired with nothing.
  const Row rows[] = {
      {"/dev/video4", "Cam Link 4K", "v4l2", "Elgato", "", 2},
      {"/dev/video7", "USB Capture HDMI", "", "Magewell", "USB Capture HDMI Audio", 1},
      {"Webcam", "Webcam", "", "", "", 1},
      {"Webcam", "Webcam", "", "", "", 1},
      {"Camera", "Camera", "", "", "", 1},
      {"Live Gamer Ultra", "Live Gamer Ultra", "kernelstreaming", "AVerMedia", "", 1},
  };
  // This has to stop the test on a mismatch, because the loop indexes the rows by the number of
  // devices.
  ASSERT_EQ(devices.size(), std::size(rows)) << testing::PrintToString(ids(devices));
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    const CaptureDevice& device = devices[i];
    EXPECT_EQ(device.id, rows[i].id);
    EXPECT_EQ(device.name, rows[i].name);
    EXPECT_EQ(device.backend, "platform");
    EXPECT_EQ(device.kind, "camera");
    EXPECT_EQ(device.api, rows[i].api);
    EXPECT_EQ(device.vendor, rows[i].vendor);
    EXPECT_EQ(device.model, "");
    EXPECT_EQ(device.pairedAudioDevice, rows[i].paired);
    EXPECT_EQ(device.modes.size(), rows[i].modes);
    EXPECT_NE(device.device, nullptr);
  }
  // The first device offers raw video at 30/1 and JPEG at 60/1 in the same size. The faster one is
  // selected, although it is compressed and comes second.
  EXPECT_EQ(devices[0].toJson()["selectedMode"]["framerate"], "60/1");
  // An unknown vendor is an empty string in the record and null in the JSON.
  EXPECT_EQ(devices[2].toJson()["vendor"], nullptr);

  // Two devices of one name share an id; the lookup finds the first.
  std::string error;
  // The result points into the vector that was passed in, so the comparison by address tells the
  // 720-line "Webcam" at index 2 from the 1080-line one at index 3.
  EXPECT_EQ(findCaptureDevice(devices, "Webcam", "", error), &devices[2]);
}

TEST_F(CaptureRegistryTest, DeckLinkAndAjaRecordsFollowThePlatformsInBackendOrder) {
  // The backends are mixed on purpose, so the expected order can come only from grouping by
  // backend, with the provider's order kept inside each group. A DeckLink id uses the persistent
  // id when it is there and not negative, otherwise "n" and the device number, with 0 if there is
  // no number. An AJA id uses the element's device-identifier, then the name, then "AJA".
  test::setTestAudioDevices({
      video("Corvid 44", kRaw1080, "", "ajasrc device-identifier=0", kAjaType),
      video("Ignored display name", kRaw1080,
            "p, persistent-id=(gint64)12345, device-number=(int)0, model-name=(string)\"DeckLink "
            "Duo 2\", display-name=(string)\"DeckLink Duo (1)\", "
            "supports-format-detection=(boolean)true, max-channels=(int)0, "
            "serial-number=(string)S123",
            "", kDeckLinkType),
      video("Webcam", kRaw720),
      video("DeckLink Mini", kRaw720, "p, device-number=(int)1", "", kDeckLinkType),
      // Claimed by its properties alone, and listed without modes.
      video("DeckLink 8K", kH264,
            "p, persistent-id=(gint64)-1, device-number=(uint)3, model-name=(string)\"DeckLink 8K "
            "Pro\"",
            ""),
      video("", kRaw720, "", "", kDeckLinkType),
      video("Kona 5", kRaw720, "", "videotestsrc", kAjaType),
      video("", kH264, "", "", kAjaType),
  });
  const auto devices = ours();
  // Traced for the device numbered 3: its persistent id is -1, which doesn't count, so the id
  // becomes "decklink:n3". Its number is a uint where the others are int, and both types have to
  // be read.
  EXPECT_EQ(ids(devices), (std::vector<std::string>{
                              "platform Webcam", "decklink decklink:12345", "decklink decklink:n1",
                              "decklink decklink:n3", "decklink decklink:n0", "aja aja:0",
                              "aja aja:Kona 5", "aja aja:AJA"}));
  ASSERT_EQ(devices.size(), 8u);

  // The modes are checked by count and then erased, so that the rest of the record can be compared
  // whole and a field added to the JSON shows up here.
  Json card = devices[1].toJson();
  EXPECT_EQ(card["modes"].size(), 1u);
  card.erase("modes");
  // Format detection makes this a card, and a card has no selected mode although it lists one. Its
  // display-name property wins over the device's name. A max-channels of 0 means no embedded
  // sound, hence the null.
  EXPECT_EQ(card, (Json{{"id", "decklink:12345"},
                        {"name", "DeckLink Duo (1)"},
                        {"backend", "decklink"},
                        {"api", "decklink"},
                        {"vendor", "Blackmagic Design"},
                        {"model", "DeckLink Duo 2"},
                        {"kind", "card"},
                        {"selectedMode", nullptr},
                        {"formatDetection", true},
                        {"embeddedAudio", nullptr},
                        {"pairedAudioDevice", nullptr},
                        {"connections", {"auto", "sdi", "hdmi"}},
                        {"details",
                         {{"deviceNumber", 0},
                          {"persistentId", 12345},
                          {"serialNumber", "S123"},
                          {"maxAudioChannels", 0}}}}));

  // Without format detection the same backend reports a camera, and a camera does get a selected
  // mode.
  const Json camera = devices[2].toJson();
  EXPECT_EQ(camera["name"], "DeckLink Mini");
  EXPECT_EQ(camera["kind"], "camera");
  EXPECT_EQ(camera["model"], nullptr);
  EXPECT_EQ(camera["selectedMode"]["framerate"], "60/1");
  // This device doesn't state max-channels at all. Two channels are then assumed, while the
  // details still show 0, so a missing property and an explicit 0 give different results.
  EXPECT_EQ(camera["embeddedAudio"], (Json{{"channels", 2}}));
  EXPECT_EQ(camera["details"], (Json{{"deviceNumber", 1},
                                     {"persistentId", nullptr},
                                     {"serialNumber", ""},
                                     {"maxAudioChannels", 0}}));
  EXPECT_EQ(devices[3].name, "DeckLink 8K");
  EXPECT_EQ(devices[3].model, "DeckLink 8K Pro");
  // H.264 yields no mode in this backend either, but a claimed DeckLink device stays in the
  // listing, where the platform backend would leave it out.
  EXPECT_TRUE(devices[3].modes.empty());
  EXPECT_EQ(devices[4].name, "DeckLink");

  // The modes stay empty although the device's caps hold a raw format. The identifier is kept as
  // text, "0" and not 0.
  EXPECT_EQ(devices[5].toJson(), (Json{{"id", "aja:0"},
                                       {"name", "Corvid 44"},
                                       {"backend", "aja"},
                                       {"api", "aja"},
                                       {"vendor", "AJA"},
                                       {"model", nullptr},
                                       {"kind", "card"},
                                       {"modes", Json::array()},
                                       {"selectedMode", nullptr},
                                       {"formatDetection", true},
                                       {"embeddedAudio", {{"channels", 2}}},
                                       {"pairedAudioDevice", nullptr},
                                       {"connections", {"auto"}},
                                       {"details", {{"deviceIdentifier", "0"}}}}));
  // This device's element has no device-identifier, so the detail is empty and the id had to fall
  // back to the name.
  EXPECT_EQ(devices[6].details, (Json{{"deviceIdentifier", ""}}));
  EXPECT_EQ(devices[7].name, "AJA");
}

TEST_F(CaptureRegistryTest, CardsFallToThePlatformWithoutTheirPlugIns) {
  // The elements are hidden for as long as this object lives, so it must stay in scope for both
  // the listing and the backends check below.
  WithoutElements gone({"decklinkvideosrc", "ajasrc"});
  // The platform backend ignores DeckLink properties: the persistent id 7 is not used and the id
  // is the device's name. The third device has a path, which becomes its id as it would for a
  // camera.
  test::setTestAudioDevices({
      video("DeckLink Duo (1)", kRaw1080, "p, persistent-id=(gint64)7, model-name=(string)Duo",
            "", kDeckLinkType),
      video("DeckLink Quad", kH264, "", "", kDeckLinkType),
      video("Corvid 44", kRaw720, "p, device.path=(string)/dev/video3", "", kAjaType),
      video("Kona 5", kH264, "", "", kAjaType),
  });
  // Only those with modes are listed, as cameras.
  EXPECT_EQ(ids(ours()),
            (std::vector<std::string>{"platform DeckLink Duo (1)", "platform /dev/video3"}));

  // The reasons are compared word for word, so a change to the backends' wording has to be made
  // here as well.
  const Json backends = CaptureRegistry::backendsJson(test::gstreamer());
  EXPECT_EQ(backends, (Json{{{"id", "platform"}, {"available", true}, {"reason", nullptr}},
                            {{"id", "decklink"},
                             {"available", false},
                             {"reason",
                              "GStreamer's DeckLink plug-in (decklinkvideosrc) isn't in this build"}},
                            {{"id", "aja"},
                             {"available", false},
                             {"reason",
                              "GStreamer's AJA plug-in (ajasrc) isn't in this build \u2014 upstream "
                              "builds it only on Linux, against AJA's NTV2 SDK"}}}));
}

TEST_F(CaptureRegistryTest, BackendsInTheirFixedOrder) {
  // Checked first, so that a machine without the plug-in fails with a message saying what to
  // install and not with a puzzling JSON difference.
  ASSERT_TRUE(test::gstreamer().hasElement("decklinkvideosrc"))
      << "Debian's DeckLink plug-in (gstreamer1.0-plugins-bad) is needed";
  const Json backends = CaptureRegistry::backendsJson(test::gstreamer());
  EXPECT_EQ(backends, (Json{{{"id", "platform"}, {"available", true}, {"reason", nullptr}},
                            {{"id", "decklink"}, {"available", true}, {"reason", nullptr}},
                            {{"id", "aja"}, {"available", true}, {"reason", nullptr}}}));
  {
    // The AJA backend needs the demuxer as well as the source: with only this one hidden it is
    // already unavailable. The inner scope brings the element back for the checks that follow.
    WithoutElements gone({"ajasrcdemux"});
    EXPECT_FALSE(CaptureRegistry::backendsJson(test::gstreamer())[2]["available"]);
  }
  ASSERT_EQ(CaptureRegistry::backends().size(), 3u);
  // The lookup hands out a pointer to the backend that the registry's list owns, not a new object,
  // and null for an id it doesn't know.
  EXPECT_EQ(CaptureRegistry::backend("aja"), CaptureRegistry::backends()[2].get());
  EXPECT_EQ(CaptureRegistry::backend("platform")->id(), "platform");
  EXPECT_EQ(CaptureRegistry::backend("test"), nullptr);
}

TEST_F(CaptureRegistryTest, ListingsAnswerOnTheMainLoopInOrder) {
  test::setTestAudioDevices({video("Webcam", kRaw720)});
  // The test pumps the main loop itself, so the thread it runs on is the one where the answers
  // have to arrive.
  const auto mainThread = std::this_thread::get_id();
  std::vector<int> answered;
  bool onMainLoop = true;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop has moved on when the answer comes. The rest
    // is captured by reference, which holds because the test waits for the answers before these
    // variables go.
    CaptureRegistry::listAsync(test::gstreamer(), [&, i](CaptureRegistry::Scan scan) {
      // Once false this stays false, so a single answer on a wrong thread is enough to fail the
      // test.
      onMainLoop = onMainLoop && std::this_thread::get_id() == mainThread;
      EXPECT_EQ(scan.backends.size(), 3u);
      bool webcam = false;
      // The listing may also hold devices of the machine it runs on, so the test looks for its own
      // device and doesn't compare the whole list.
      for (const CaptureDevice& device : scan.devices) webcam = webcam || device.id == "Webcam";
      EXPECT_TRUE(webcam);
      answered.push_back(i);
    });
  }
  ASSERT_TRUE(test::pumpUntil([&] { return answered.size() == 3; }));
  EXPECT_EQ(answered, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onMainLoop);
}

TEST_F(CaptureRegistryTest, FinishingScansDropsTheQueuedOnes) {
  // Holds the device-scan thread so that the listings below stay queued.
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  // The job works on this test's local variables, so it must have ended before the test returns.
  // The wait checks the flag, which covers both a wake-up without cause and a release that comes
  // before the wait begins.
  runOnDeviceScanThread([&] {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return release; });
  });
  std::vector<std::string> answered;
  CaptureRegistry::listAsync(test::gstreamer(), [&](CaptureRegistry::Scan) { answered.push_back("dropped"); });
  CaptureRegistry::listAsync(test::gstreamer(), [&](CaptureRegistry::Scan) { answered.push_back("dropped"); });
  // The held job outlasts this wait; the queued listings go.
  CaptureRegistry::finishScans(std::chrono::milliseconds(50));
  {
    // Setting the flag under the lock keeps the notification from falling between the job's check
    // of the flag and its going to sleep, where it would be lost.
    std::lock_guard<std::mutex> held(lock);
    release = true;
  }
  changed.notify_all();
  // A listing asked afterwards still runs, after anything that ran before it.
  CaptureRegistry::listAsync(test::gstreamer(), [&](CaptureRegistry::Scan) { answered.push_back("later"); });
  // Any answer ends the wait. Had a dropped listing run after all, it would have answered first,
  // and the comparison would show it.
  ASSERT_TRUE(test::pumpUntil([&] { return !answered.empty(); }));
  EXPECT_EQ(answered, (std::vector<std::string>{"later"}));
}

}  // namespace
}  // namespace tolvan
