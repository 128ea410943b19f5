/*
 * Checks how audio devices are listed through GStreamer, how an AudioDevice record owns its device
 * handle, and how an input is found by id or name. The listing tests install a set of fake
 * devices, call the real listing functions and filter out whatever else the machine offers. The
 * search tests need no devices and work on hand-made records. The fake set outlives a single test,
 * so it is emptied after each one.
 */
#include "audio/AudioDevice.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/GstTest.h"
#include "support/MainLoopPump.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

using test::TestAudioDeviceSpec;

class AudioDeviceTest : public test::GstTest {
 protected:
  // This static function hides the base class's one of the same name, so that one has to be called
  // by hand.
  static void SetUpTestSuite() {
    GstTest::SetUpTestSuite();
    test::registerTestAudioDevices();
  }
  void TearDown() override { test::setTestAudioDevices({}); }

  // The machine's own providers may list devices too; keep ours only.
  static AudioDeviceList ours(AudioDeviceList list) {
    // Fake devices are told apart by their GObject type name. Their order is kept, because the
    // tests compare lists with their rows by index.
    AudioDeviceList out;
    for (auto& device : list) {
      if (device.device &&
          std::string(G_OBJECT_TYPE_NAME(device.device)) == test::kTestAudioDeviceType) {
        out.push_back(std::move(device));
      }
    }
    return out;
  }
};

// The properties are a GstStructure in text form, which has to begin with a name; the "p" in the
// tests serves as that.
TestAudioDeviceSpec source(std::string name, std::string props = "",
                           std::string caps = "audio/x-raw, channels=(int)2") {
  return {std::move(name), "Audio/Source", std::move(caps), std::move(props), ""};
}

TestAudioDeviceSpec sink(std::string name, std::string props = "") {
  return {std::move(name), "Audio/Sink", "audio/x-raw, channels=(int)2", std::move(props), ""};
}

TEST_F(AudioDeviceTest, IdComesFromDeviceIdThenPathThenName) {
  test::setTestAudioDevices({
      source("Both", "p, device.id=(string)usb-1, device.path=(string)/dev/snd/a"),
      source("Path only", "p, device.path=(string)/dev/snd/b"),
      source("Empty id", "p, device.id=(string)\"\", device.path=(string)/dev/snd/c"),
      source("Neither", "p, device.api=(string)alsa"),
      source("No properties"),
      source("", "p, device.id=(string)nameless"),
      source(""),
  });
  const auto list = ours(listAudioInputs());
  struct Row {
    const char* id;
    const char* name;
    const char* api;
  };
  // Without an id or path the name serves as the id. A device without a name is shown as "Audio
  // input", and that becomes its id too when it has no other.
  const Row expected[] = {
      {"usb-1", "Both", ""},
      {"/dev/snd/b", "Path only", ""},
      {"/dev/snd/c", "Empty id", ""},
      {"Neither", "Neither", "alsa"},
      {"No properties", "No properties", ""},
      {"nameless", "Audio input", ""},
      {"Audio input", "Audio input", ""},
  };
  // ASSERT, because the loop below indexes the expected rows by the list's length.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].id, expected[i].id);
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].api, expected[i].api);
    EXPECT_NE(list[i].device, nullptr);
  }
}

TEST_F(AudioDeviceTest, ListsKeepTheirClassAndOnlyPlaybackSkipsDefaultEntries) {
  // The microphone is marked as default and must still be listed, while the output marked so is
  // left out. An output with the mark set to false stays.
  test::setTestAudioDevices({
      source("Mic", "p, device.default=(boolean)true"),
      sink("Default output", "p, device.default=(boolean)true"),
      sink("Speakers", "p, device.default=(boolean)false"),
      sink("", "p, device.id=(string)hdmi"),
  });
  const auto inputs = ours(listAudioInputs());
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].name, "Mic");

  const auto outputs = ours(listAudioOutputs());
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].name, "Speakers");
  EXPECT_EQ(outputs[1].name, "Audio output");
  EXPECT_EQ(outputs[1].id, "hdmi");
}

TEST_F(AudioDeviceTest, ChannelsAreTheLargestCountTheCapsOffer) {
  struct Row {
    const char* caps;
    int channels;
  };
  // The largest count over all caps structures wins, wherever it stands, and a range counts by its
  // upper end. A value list is passed over, so { 1, 4 } next to 3 gives 3. A missing or
  // non-integer count gives 0.
  const Row rows[] = {
      {"audio/x-raw, channels=(int)[1, 8]; audio/x-raw, channels=(int)2", 8},
      {"audio/x-raw, channels=(int)6; audio/x-raw, channels=(int)[1, 2]", 6},
      {"audio/x-raw, rate=(int)48000", 0},
      {"audio/x-raw, channels=(int){ 1, 4 }; audio/x-raw, channels=(int)3", 3},
      {"audio/x-raw, channels=(string)many", 0},
  };
  // (A device without caps never gets this far: the device monitor itself
  // leaves it out.)
  std::vector<TestAudioDeviceSpec> specs;
  // The devices share one name, so results can be matched to rows by position only.
  for (const Row& row : rows) specs.push_back(source("Dev", "", row.caps));
  test::setTestAudioDevices(specs);
  const auto list = ours(listAudioInputs());
  ASSERT_EQ(list.size(), std::size(rows));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].channels, rows[i].channels) << rows[i].caps;
  }
}

TEST_F(AudioDeviceTest, JsonShowsEverythingButTheHandle) {
  test::setTestAudioDevices({source("Mic", "p, device.id=(string)m1, device.api=(string)pulse",
                                    "audio/x-raw, channels=(int)[1, 4]")});
  const auto list = ours(listAudioInputs());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].toJson(),
            (Json{{"id", "m1"}, {"name", "Mic"}, {"api", "pulse"}, {"channels", 4}}));
  // Json treats 4 and 4.0 as equal, so the comparison above would not notice a floating-point
  // count.
  EXPECT_TRUE(list[0].toJson()["channels"].is_number_integer());
}

TEST_F(AudioDeviceTest, CopiesHoldTheirOwnReferenceOnTheHandle) {
  test::setTestAudioDevices({source("Mic")});
  auto list = ours(listAudioInputs());
  ASSERT_EQ(list.size(), 1u);
  GstDevice* handle = list[0].device;
  gst_object_ref(handle);  // our own, to watch the count
  // Includes the list's reference and the test's own. The test's reference keeps the handle
  // readable after the list is cleared, when the count drops to base - 1.
  const int base = GST_OBJECT_REFCOUNT_VALUE(handle);
  {
    AudioDevice copy = list[0];
    EXPECT_EQ(copy.device, handle);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(handle), base + 1);
    AudioDevice other;
    other = copy;
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(handle), base + 2);
    // Dropping the old handle before taking the new one could free it here, where both are the
    // same.
    other = other;  // self-assignment keeps the reference
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(handle), base + 2);
    other = AudioDevice{};  // drops the old handle's reference
    EXPECT_EQ(other.device, nullptr);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(handle), base + 1);
    // Moving hands the reference over, so the count stays at base + 1, and the end of the scope
    // brings it back to base.
    AudioDevice moved = std::move(copy);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(handle), base + 1);
  }
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(handle), base);
  list.clear();
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(handle), base - 1);
  gst_object_unref(handle);
}

TEST_F(AudioDeviceTest, AsyncListsArriveOnTheMainLoopInTheOrderAsked) {
  test::setTestAudioDevices({source("Mic", "p, device.id=(string)in-1"),
                             sink("Speakers", "p, device.id=(string)out-1")});
  std::vector<std::string> order;
  // An optional tells a list that hasn't arrived yet from one that arrived empty.
  std::optional<AudioDeviceList> inputs;
  std::optional<AudioDeviceList> outputs;
  GThread* mainThread = g_thread_self();
  bool onMainThread = true;
  listAudioInputsAsync([&](AudioDeviceList list) {
    onMainThread = onMainThread && g_thread_self() == mainThread;
    order.push_back("inputs");
    inputs = ours(std::move(list));
  });
  listAudioOutputsAsync([&](AudioDeviceList list) {
    onMainThread = onMainThread && g_thread_self() == mainThread;
    order.push_back("outputs");
    outputs = ours(std::move(list));
  });
  // The callbacks write to locals of this test, so both must have run before it returns.
  ASSERT_TRUE(test::pumpUntil([&] { return inputs && outputs; }));
  EXPECT_TRUE(onMainThread);
  EXPECT_EQ(order, (std::vector<std::string>{"inputs", "outputs"}));
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].id, "in-1");
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].id, "out-1");
}

// The handle stays null, since the search goes by id and name.
AudioDevice named(std::string id, std::string name) {
  AudioDevice device;
  device.id = std::move(id);
  device.name = std::move(name);
  return device;
}

TEST(FindAudioDevice, MatchesIdsExactlyAndNamesAsGivenOrNormalised) {
  const AudioDeviceList devices = {
      named("a", "Mic"),
      named("b", "Mic (USB)"),
      named("c", "Default - Mic (0d8c:0014) 2"),
      named("d", "Default - Mic"),
      named("e", "Line In"),
      named("f", "Headset (ab:cd)"),
  };
  struct Row {
    const char* id;
    const char* name;
    const char* found;  // the id of the record found, or null
    const char* error;
  };
  // A given id decides alone: when it isn't found, the name isn't tried. Otherwise a record
  // matches if its name equals the request as given or normalised. Normalising takes off a leading
  // "Default - ", then a leading "Communications - ", then a code in brackets at the very end, so
  // "Default - Mic (0d8c:0014)" becomes "Mic". The code's characters need not be hexadecimal, as
  // "wxyz:0014" shows.
  const Row rows[] = {
      {"b", "Mic", "b", ""},
      {"B", "", nullptr, "No audio input with id B"},
      {"zz", "Mic", nullptr, "No audio input with id zz"},
      {"", "Mic", "a", ""},
      {"", "Default - Mic (0d8c:0014)", "a", ""},
      {"", "Mic (0d8c:0014)", "a", ""},
      {"", "Communications - Mic", "a", ""},
      {"", "Default - Communications - Mic", "a", ""},
      // "Default - " is only looked for before "Communications - ".
      {"", "Communications - Default - Mic", "d", ""},
      {"", "Mic (USB)", "b", ""},
      {"", "Default - Mic (0d8c:0014) 2", "c", ""},
      {"", "Mic (0d8c:0014) 2", nullptr,
       "The media engine can't see an audio input named \"Mic (0d8c:0014) 2\""},
      // The code must be two groups of four around a colon.
      {"", "Headset (ab:cd)", "f", ""},
      {"", "Line In (0d8c-0014)", nullptr,
       "The media engine can't see an audio input named \"Line In (0d8c-0014)\""},
      {"", "Line In (wxyz:0014)", "e", ""},
      {"", "", nullptr, "The media engine can't see an audio input named \"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.id) + "|" + row.name);
    std::string error;
    const AudioDevice* found = findAudioDevice(devices, row.id, row.name, error);
    if (row.found) {
      ASSERT_NE(found, nullptr) << error;
      EXPECT_EQ(found->id, row.found);
      // The result points into the list that was passed in, so it lives no longer than that list.
      EXPECT_GE(found, devices.data());
      EXPECT_LT(found, devices.data() + devices.size());
    } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(error, row.error);
    }
  }
}

TEST(FindAudioDevice, SeveralMatchesAreAmbiguous) {
  const AudioDeviceList devices = {named("a", "Mic"), named("b", "Default - Mic (0d8c:0014)"),
                                   named("c", "Mic")};
  std::string error;
  // Both forms of the request count together: "b" matches it as given, and "a" and "c" match the
  // normalised "Mic", which makes three. An exact match doesn't take precedence.
  EXPECT_EQ(findAudioDevice(devices, "", "Default - Mic (0d8c:0014)", error), nullptr);
  EXPECT_EQ(error, "3 audio inputs are named \"Mic\" \u2014 can't tell which one to open");

  const AudioDeviceList two = {named("a", "Mic"), named("b", "Default - Mic (0d8c:0014)")};
  EXPECT_EQ(findAudioDevice(two, "", "Default - Mic (0d8c:0014)", error), nullptr);
  EXPECT_EQ(error, "2 audio inputs are named \"Mic\" \u2014 can't tell which one to open");
  // Record names are not normalised: asking for "Mic" finds only the plain one.
  const AudioDevice* found = findAudioDevice(two, "", "Mic", error);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "a");
}

TEST(FindAudioDevice, EmptyListRefusesEveryIdAndName) {
  std::string error;
  // The list is a temporary that is gone after the call, so only the null result and the error
  // text are looked at.
  EXPECT_EQ(findAudioDevice({}, "x", "Mic", error), nullptr);
  EXPECT_EQ(error, "No audio input with id x");
  EXPECT_EQ(findAudioDevice({}, "", "Mic", error), nullptr);
  EXPECT_EQ(error, "The media engine can't see an audio input named \"Mic\"");
}

}  // namespace
}  // namespace tolvan
