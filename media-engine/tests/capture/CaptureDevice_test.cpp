// Device records: their JSON, the lookup by id or name with the browser's
// name suffix, and the audio source paired with a video device.
#include "capture/CaptureDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/DeviceProperties.h"

namespace tolvan {
namespace {

// Checks how capture devices are found, paired with sound and written as JSON, using plain records
// that need no hardware. device() fills in the id, the name and the "platform" backend, and a test
// adds whatever else its case needs. The lookups return pointers into the list they are given, so
// the tests compare addresses, which tells records with equal names or ids apart. An expected
// error is compared as its whole text.
CaptureDevice device(std::string id, std::string name) {
  CaptureDevice out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.backend = "platform";
  return out;
}

// The suffix goes only when the name ends in ")", a space stands before the last "(" and some text
// is left in front. "Cam (a) (b)" thus loses just "(b)", while "(1234:abcd)" stays whole, since
// nothing would remain of it.
TEST(CaptureDeviceTest, ChromiumSuffixIsCutAtTheLastBracket) {
  struct Row {
    const char* name;
    const char* stripped;
  };
  const Row rows[] = {
      {"Cam (1234:abcd)", "Cam"},
      {"Cam (a) (b)", "Cam (a)"},
      {"Cam (a", "Cam (a"},
      {"Cam (a) x", "Cam (a) x"},
      {"Cam(1234:abcd)", "Cam(1234:abcd)"},
      {"(1234:abcd)", "(1234:abcd)"},
      {"FaceTime HD Camera", "FaceTime HD Camera"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(stripChromiumSuffix(row.name), row.stripped) << row.name;
}

TEST(CaptureDeviceTest, FindByIdThenByName) {
  // The doubles are intended: the first two share a name but not an id, and the last two share
  // both. "Desk (Left)" has a bracket of its own that looks like a browser's suffix.
  const std::vector<CaptureDevice> devices = {
      device("test:camera-a", "Test Camera"), device("test:camera-b", "Test Camera"),
      device("/dev/video0", "Cam"),           device("/dev/video1", "Desk (Left)"),
      device("Shared", "Shared"),             device("Shared", "Shared"),
  };
  const std::string ambiguity =
      "2 cameras are named \"Test Camera\" \u2014 can't tell which one to open. Set the camera "
      "up again in Add Input, where each one is listed separately";
  struct Row {
    const char* what;
    const char* id;
    const char* name;
    int found;  // index into devices, -1: none
    std::string error;
  };
  // The id is tried first, then the name as given, then the name without its suffix. "Desk (Left)"
  // is found as it stands, so its bracket is never cut, while "Cam (1234:abcd)" matches nothing
  // until it becomes "Cam". A shared id takes the first record, but a shared name is refused,
  // because opening either one would be a guess. The errors quote the name as it was asked for,
  // except that the shared one is quoted without its suffix.
  const Row rows[] = {
      {"by id", "test:camera-b", "", 1, ""},
      {"an id before a name", "/dev/video0", "Test Camera", 2, ""},
      {"a shared id finds the first", "Shared", "", 4, ""},
      {"an unknown id without a name", "nope", "", -1, "No capture device with id nope"},
      {"an unknown id falls back to the name", "nope", "Cam", 2, ""},
      {"a name with the browser's suffix", "", "Cam (1234:abcd)", 2, ""},
      {"a device's own bracket is kept", "", "Desk (Left)", 3, ""},
      {"a device's own name isn't stripped", "", "Desk", -1,
       "The media engine can't see a camera named \"Desk\""},
      {"an unknown name, unstripped", "", "Nope (1:2)", -1,
       "The media engine can't see a camera named \"Nope (1:2)\""},
      {"a shared name", "", "Test Camera", -1, ambiguity},
      {"a shared name with the suffix", "nope", "Test Camera (0000:1111)", -1, ambiguity},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh string each round, so the empty text expected on success can't be one left over from
    // the row before.
    std::string error;
    const CaptureDevice* found = findCaptureDevice(devices, row.id, row.name, error);
    // Compared by address: a copy of the record, or the other camera of the same name, would fail.
    EXPECT_EQ(found, row.found < 0 ? nullptr : &devices[row.found]);
    EXPECT_EQ(error, row.error);
  }

  // Where findCaptureDevice() refuses a shared name, this gives every match, in list order, with
  // the suffix cut in the same way.
  const auto named = captureDevicesNamed(devices, "Test Camera (0000:1111)");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], &devices[0]);
  EXPECT_EQ(named[1], &devices[1]);
}

TEST(CaptureDeviceTest, PairedAudioByNameWithinEitherName) {
  DeviceScan scan;
  // "Mic" stands before "Microphone" so that "Microphone Array" would pair with it if short names
  // counted.
  scan.audioNames = {"Mic", "Microphone", "capture hdmi AUDIO", "Cam Link"};
  struct Row {
    const char* video;
    const char* audio;
  };
  // Either name may contain the other, whatever the case of the letters. "Cam L" does occur in
  // "Cam Link", but at five bytes it is too short to pair; no match gives an empty name.
  const Row rows[] = {
      {"Capture HDMI", "capture hdmi AUDIO"},  // the audio name holds the video name
      {"Cam Link 4K", "Cam Link"},             // the video name holds the audio name
      {"Microphone Array", "Microphone"},      // "Mic" is too short to pair
      {"Webcam", ""},
      {"Cam L", ""},  // five bytes never pair
  };
  for (const Row& row : rows) EXPECT_EQ(capture::pairedAudio(row.video, scan), row.audio) << row.video;
}

TEST(CaptureDeviceTest, JsonOfCameraAndCard) {
  CaptureDevice camera = device("/dev/video0", "Cam Link 4K");
  camera.api = "v4l2";
  camera.vendor = "Elgato";
  // MJPG comes first on purpose. The list keeps this order in the JSON, while `selectedMode` is
  // the NV12 mode, which ranks better at the same size and rate.
  camera.modes = {{"MJPG", true, 1920, 1080, 30, 1}, {"NV12", false, 1920, 1080, 30, 1}};
  const Json nv12 = {{"format", "NV12"}, {"compressed", false}, {"width", 1920},
                     {"height", 1080},   {"fps", 30.0},         {"framerate", "30/1"}};
  const Json mjpg = {{"format", "MJPG"}, {"compressed", true}, {"width", 1920},
                     {"height", 1080},   {"fps", 30.0},        {"framerate", "30/1"}};
  // Comparing the whole object also catches extra or missing keys. Texts that aren't set, such as
  // the model, come out as null, while empty lists stay as an empty array or object.
  EXPECT_EQ(camera.toJson(), (Json{{"id", "/dev/video0"},
                                   {"name", "Cam Link 4K"},
                                   {"backend", "platform"},
                                   {"api", "v4l2"},
                                   {"vendor", "Elgato"},
                                   {"model", nullptr},
                                   {"kind", "camera"},
                                   {"modes", {mjpg, nv12}},
                                   {"selectedMode", nv12},
                                   {"formatDetection", false},
                                   {"embeddedAudio", nullptr},
                                   {"pairedAudioDevice", nullptr},
                                   {"connections", Json::array()},
                                   {"details", Json::object()}}));

  CaptureDevice card = device("decklink:7", "DeckLink Duo (1)");
  card.backend = "decklink";
  card.kind = "card";
  card.model = "DeckLink Duo 2";
  card.modes = camera.modes;
  card.embeddedAudioChannels = 2;
  card.pairedAudioDevice = "Line In";
  card.connections = {"auto", "sdi", "hdmi"};
  const Json json = card.toJson();
  // Null although the record has two modes: unlike the camera above, a card gets no default mode.
  EXPECT_EQ(json["selectedMode"], nullptr);
  EXPECT_EQ(json["modes"].size(), 2u);
  EXPECT_EQ(json["vendor"], nullptr);
  EXPECT_EQ(json["model"], "DeckLink Duo 2");
  // The channel count is wrapped in an object; the camera above, which has no count set, gives
  // null here.
  EXPECT_EQ(json["embeddedAudio"], (Json{{"channels", 2}}));
  EXPECT_EQ(json["pairedAudioDevice"], "Line In");
  EXPECT_EQ(json["connections"], (Json{"auto", "sdi", "hdmi"}));
}

}  // namespace
}  // namespace tolvan
