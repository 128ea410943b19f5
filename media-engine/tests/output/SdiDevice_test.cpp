// The SDI output listing over "Video/Sink" devices of the test device
// provider, on a lean registry so the machine's own providers stay out.
#include "output/SdiDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/Log.h"
#include "support/GstTest.h"
#include "support/LeanRegistry.h"
#include "support/StderrCapture.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

using test::TestAudioDeviceSpec;

// Feeds made-up sink devices to listSdiOutputs() and checks which come back, under which ids and
// names, in what order and with what count in the log. Each test describes its devices through
// videoSink(), hands them to the shared test provider and compares the result, mostly as JSON
// through the fixture's listed(). The device set and TOLVAN_ENGINE_FAKE_SDI are process-wide
// state, so the fixture clears both after each test.
constexpr const char* kDeckLinkType = "TolvanTestDecklinkVideoSink";

TestAudioDeviceSpec videoSink(std::string displayName, std::string properties,
                              std::string typeName = kDeckLinkType,
                              std::string deviceClass = "Video/Sink") {
  TestAudioDeviceSpec spec;
  spec.displayName = std::move(displayName);
  spec.deviceClass = std::move(deviceClass);
  spec.caps = "video/x-raw";  // the monitor skips devices without caps
  spec.properties = std::move(properties);
  spec.typeName = std::move(typeName);
  return spec;
}

class SdiDeviceTest : public test::GstTest {
 protected:
  static void SetUpTestSuite() {
    // Comes before the base set-up because GStreamer picks its registry when it initialises; a
    // profile set later would be ignored.
    test::useRegistryProfileHere(test::leanRegistryEnv());
    GstTest::SetUpTestSuite();
    test::registerTestAudioDevices();
    // The count is logged at DEBUG, so at a higher threshold listed() would find no line and
    // report -1.
    log::setLevel(LogLevel::DEBUG);
  }
  void TearDown() override {
    test::setTestAudioDevices({});
    unsetenv("TOLVAN_ENGINE_FAKE_SDI");
  }

  // The listing, and the count its debug line gave (-1 without the line).
  static std::vector<Json> listed(int& logged) {
    // Has to exist before listSdiOutputs() runs, since the count is logged during that call.
    test::StderrCapture capture;
    std::vector<Json> out;
    for (const SdiDevice& device : listSdiOutputs()) out.push_back(device.toJson());
    logged = -1;
    for (const Json& line : capture.jsonLines()) {
      const std::string message = line.value("message", "");
      // "Found " takes 6 characters and " SDI outputs" 12, so a length over 18 leaves at least one
      // character for the number between them.
      if (message.rfind("Found ", 0) == 0 && line.value("level", "") == "DEBUG" &&
          message.size() > 18 && message.substr(message.size() - 12) == " SDI outputs") {
        // Parsing starts after "Found " and stops at the next space: "Found 5 SDI outputs" gives
        // 5.
        logged = std::atoi(message.c_str() + 6);
      }
    }
    return out;
  }
};

Json device(const char* id, const char* name, const char* model = "", const char* serial = "") {
  return {{"id", id}, {"name", name}, {"model", model}, {"serialNumber", serial}, {"fake", false}};
}

TEST_F(SdiDeviceTest, VideoSinksWithADeckLinkTypeOrAPersistentIdAreListedInOrder) {
  test::setTestAudioDevices({
      videoSink("Monitor 4K",
                "p, persistent-id=(gint64)0, model-name=(string)\"DeckLink Mini Monitor 4K\", "
                "serial-number=(string)A1B2, display-name=(string)\"DeckLink Mini Monitor 4K (1)\""),
      videoSink("Other card", "p, persistent-id=(uint)7", ""),
      videoSink("Numbered", "p, device-number=(int)2"),
      videoSink("Plain sink", "p, device-number=(int)3", ""),
      videoSink("Unnamed in properties", "p, persistent-id=(int)9, display-name=(string)\"\""),
      videoSink("", "p, persistent-id=(guint64)11"),
      videoSink("Capture side", "p, persistent-id=(int)12", kDeckLinkType, "Video/Source"),
      videoSink("Sound side", "p, persistent-id=(int)13", kDeckLinkType, "Audio/Sink"),
  });
  int logged = 0;
  const std::vector<Json> outputs = listed(logged);
  // Five of the eight remain. Id 0 is valid, and the display-name property beats the device's own
  // name unless it is empty, as for id 9. "Numbered" has no persistent id, so its device number
  // makes "n2". "Plain sink" has neither the type nor a persistent id, and the last two fail on
  // device class alone.
  const std::vector<Json> expected = {
      device("decklink:0", "DeckLink Mini Monitor 4K (1)", "DeckLink Mini Monitor 4K", "A1B2"),
      device("decklink:7", "Other card"),
      device("decklink:n2", "Numbered"),
      device("decklink:9", "Unnamed in properties"),
      device("decklink:11", "DeckLink"),
  };
  EXPECT_EQ(outputs, expected);
  EXPECT_EQ(logged, 5);
}

TEST_F(SdiDeviceTest, TheTestOutputComesLastWhenSwitchedOn) {
  test::setTestAudioDevices({videoSink("Card", "p, persistent-id=(int)4")});
  setenv("TOLVAN_ENGINE_FAKE_SDI", "1", 1);
  int logged = 0;
  const std::vector<Json> outputs = listed(logged);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0]["id"], "decklink:4");
  EXPECT_EQ(outputs[1], (Json{{"id", "fake:0"},
                              {"name", "Test SDI output (no card)"},
                              {"model", "fakesink"},
                              {"serialNumber", ""},
                              {"fake", true}}));
  EXPECT_EQ(logged, 2);

  test::setTestAudioDevices({});
  unsetenv("TOLVAN_ENGINE_FAKE_SDI");
  // With nothing to list the debug line is still written, so the count is 0 and not the -1 of a
  // missing line.
  EXPECT_EQ(listed(logged), std::vector<Json>{});
  EXPECT_EQ(logged, 0);
}

TEST_F(SdiDeviceTest, TheTestOutputKeepsItsNumbersInside) {
  setenv("TOLVAN_ENGINE_FAKE_SDI", "yes", 1);
  const std::vector<SdiDevice> outputs = listSdiOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].fake);
  // -1 stands for no persistent id, because 0 is a real one ("decklink:0" above).
  EXPECT_EQ(outputs[0].persistentId, -1);
  EXPECT_EQ(outputs[0].deviceNumber, 0);
}

}  // namespace
}  // namespace tolvan
