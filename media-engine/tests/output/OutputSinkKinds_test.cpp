// The chains of the output kinds on live taps, and the failures of an audio
// output's device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/AudioDevice.h"
#include "output/OutputSinkRig.h"

namespace tolvan {
namespace {

using test::OutputSinkTest;
using test::pumpUntil;

// Runs surface, audio and NDI outputs on the rig's taps and checks which elements each chain
// holds, which counters rise and how a start fails without a usable playback device. The tests
// register their devices first, because playbackDevice() searches what listAudioOutputs() reports,
// and hand the one found to the output before start(). The table test keeps one pair of live feeds
// running and stops each output before the next row. The failure test needs no feeds, as its
// outputs never get a pipeline.
class OutputSinkKindsTest : public OutputSinkTest {
 protected:
  // The listed test playback device of that name.
  static AudioDevice playbackDevice(const std::string& name) {
    for (AudioDevice& device : listAudioOutputs()) {
      if (device.name == name) return device;
    }
    // Marks the test as failed but doesn't end it: the caller goes on with an empty device.
    ADD_FAILURE() << "no playback device " << name;
    return {};
  }

  // `element` names the factory that plays the device. An empty one gives a device that is listed
  // but can't be turned into a sink, which the failure test relies on.
  static test::TestAudioDeviceSpec speaker(std::string name, std::string element) {
    test::TestAudioDeviceSpec spec;
    spec.displayName = std::move(name);
    spec.deviceClass = "Audio/Sink";
    spec.caps = "audio/x-raw";
    spec.element = std::move(element);
    return spec;
  }
};

// What rises while the output runs, by kind.
struct KindRow {
  // Serves as the trace text and as the output's id.
  const char* name;
  OutputSpec spec;
  bool playbackDevice;  // played on the test device "Desk Speakers"
  // The factory behind the sink, as describe() reports it; the element itself is named "sink" in
  // every row.
  const char* sink;
  bool video;           // a "video-src" and rising "frames"
  bool audio;           // an "audio-src" and rising "audioBuffers"
};

TEST_F(OutputSinkKindsTest, EachKindRunsItsChainOnLiveTaps) {
  test::setTestAudioDevices({speaker("Desk Speakers", "fakesink")});
  startFeeds();

  OutputSpec surface = spec("surface");
  OutputSpec defaultSound = spec("audio");
  OutputSpec deviceSound = spec("audio");
  deviceSound.deviceId = "desk-1";
  OutputSpec ndi = spec("ndi");
  ndi.ndiName = "Studio A";
  ndi.withAudio = false;  // NDI carries sound whatever this says
  const std::vector<KindRow> rows = {
      {"surface", surface, false, "fakesink", true, false},
      {"audio, default playback", defaultSound, false, "autoaudiosink", false, true},
      {"audio, a device", deviceSound, true, "fakesink", false, true},
      {"ndi", ndi, false, "ndisink", true, true},
  };
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    OutputSink& output = make(row.name, row.spec);
    // With a device id in its spec, an output needs the device handed over before it starts;
    // without that the start fails with DEVICE_NOT_FOUND.
    if (row.playbackDevice) output.setAudioDevice(playbackDevice("Desk Speakers"));
    std::string message;
    ASSERT_TRUE(output.start(message)) << message;
    EXPECT_EQ(output.describe()["sink"], row.sink);
    EXPECT_EQ(hasElement(output, "video-src"), row.video);
    EXPECT_EQ(hasElement(output, "audio-src"), row.audio);

    // A side that the kind lacks counts as met, so a sound output waits for three sound buffers
    // alone.
    EXPECT_TRUE(pumpUntil([&] {
      return (!row.video || count(output, "frames") >= 3) &&
             (!row.audio || count(output, "audioBuffers") >= 3);
    })) << output.describe().dump();
    if (row.video) {
      // The appsrc holds two pictures: a busy machine may stall the chain
      // past them now and then, but a chain that keeps up passes more than
      // it drops.
      EXPECT_LT(count(output, "droppedFrames"), count(output, "frames"));
    } else {
      // The picture tap is fed in this row too, so zeros show that a sound output takes nothing
      // from it.
      EXPECT_EQ(count(output, "frames"), 0u);
      EXPECT_EQ(count(output, "droppedFrames"), 0u);
    }
    if (!row.audio) {
      EXPECT_EQ(count(output, "audioBuffers"), 0u);
    }

    GstElement* sink = element(output, "sink");
    ASSERT_NE(sink, nullptr);
    if (row.spec.kind != "audio") {
      // Starts as TRUE so that a read that changed nothing can't pass for the expected FALSE.
      gboolean sync = TRUE;
      g_object_get(sink, "sync", &sync, nullptr);
      EXPECT_FALSE(sync);
    }
    if (row.spec.kind == "ndi") {
      gchar* name = nullptr;
      // The string is a copy owned by the caller, hence the g_free below.
      g_object_get(sink, "ndi-name", &name, nullptr);
      EXPECT_STREQ(name, "Studio A");
      g_free(name);
      EXPECT_GE(test::standInNdiAudioBuffers(), 1u);  // sound reached the combiner
    }
    gst_object_unref(sink);
    // make() keeps the output until TearDown(), so without this stop it would go on taking from
    // the taps during the next rows.
    output.stop(true);
  }
}

TEST_F(OutputSinkKindsTest, TheDeviceElementIsTheSinkOfTheChain) {
  test::setTestAudioDevices({speaker("Desk Speakers", "fakesink")});
  OutputSpec sound = spec("audio");
  sound.deviceId = "desk-1";
  OutputSink& output = make("a", sound);
  const AudioDevice device = playbackDevice("Desk Speakers");
  output.setAudioDevice(device);
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;

  GstElement* sink = element(output, "sink");
  ASSERT_NE(sink, nullptr);
  // The instance name says nothing about the element's type, so the factory is compared. It is
  // borrowed from the element and isn't released.
  EXPECT_EQ(std::string(GST_OBJECT_NAME(gst_element_get_factory(sink))), "fakesink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  // From the sink's pad back to what feeds it: "audio-resample" as the direct neighbour shows that
  // nothing sits between the chain and the device's element. Each lookup gives a reference of its
  // own, released below.
  GstPad* peer = gst_pad_get_peer(pad);
  ASSERT_NE(peer, nullptr);
  GstElement* upstream = gst_pad_get_parent_element(peer);
  EXPECT_STREQ(GST_ELEMENT_NAME(upstream), "audio-resample");
  gst_object_unref(upstream);
  gst_object_unref(peer);
  gst_object_unref(pad);
  gst_object_unref(sink);
}

TEST_F(OutputSinkKindsTest, AnUnusableOrMissingDeviceFailsTheStart) {
  test::setTestAudioDevices({speaker("Silent Box", "")});
  struct Row {
    const char* name;
    const char* deviceId;
    const char* deviceName;
    bool device;  // "Silent Box" was found
    const char* code;
    const char* message;
  };
  // The message quotes the saved device name and falls back to the id when that name is empty, as
  // "usb-9" in the last row.
  const std::vector<Row> rows = {
      {"no element", "box-1", "Silent Box", true, "ELEMENT_MISSING",
       "Could not create a playback element for \"Silent Box\""},
      {"not found, named", "usb-9", "Desk Speakers", false, "DEVICE_NOT_FOUND",
       "\"Desk Speakers\" isn't connected"},
      {"not found, unnamed", "usb-9", "", false, "DEVICE_NOT_FOUND", "\"usb-9\" isn't connected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutputSpec sound = spec("audio");
    sound.deviceId = row.deviceId;
    sound.deviceName = row.deviceName;
    OutputSink& output = make(row.name, sound);
    // Without this call the output has only the id from its spec, which is the "not found" case.
    if (row.device) output.setAudioDevice(playbackDevice("Silent Box"));
    std::string message;
    PipelineError error;
    EXPECT_FALSE(output.start(message, &error));
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.element, "sink");
    EXPECT_FALSE(error.recoverable);
    // A failed start leaves the state as it was before; the caller learns of the failure from the
    // return value and `error`.
    EXPECT_EQ(output.state(), "starting");
    EXPECT_EQ(output.pipeline(), nullptr);
    // A subscription left behind would keep the tap feeding an output that has no pipeline.
    EXPECT_FALSE(audioTap->hasConsumers());
  }
  // Checked after all rows: none of the failed starts sent an event.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tolvan
