// An output's state events, its stop, its description and its log line.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/MainLoop.h"
#include "output/OutputSinkRig.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using test::OutputSinkTest;
using test::pumpUntil;

// Builds the whole payload a state event must have, so comparing with == also catches a missing or
// extra key. Without an error the key is still there, holding null.
Json stateEvent(const char* id, const char* state, Json error = nullptr) {
  return {{"outputId", id}, {"state", state}, {"error", std::move(error)}};
}

TEST_F(OutputSinkTest, RunningIsSentOnceAndAnErrorOnceWithItsMessage) {
  startFeeds();
  OutputSink& output = make("o1", spec("surface"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  // Two frames pass before the events are compared, so a "running" sent with each frame would show
  // up as a second event.
  ASSERT_TRUE(pumpUntil([&] { return count(output, "frames") >= 2; }));
  EXPECT_EQ(stateEvents(), std::vector<Json>{stateEvent("o1", "running")});

  GstElement* sink = element(output, "sink");
  // Posts an error message on the pipeline's bus, as a failing sink would. The first text is the
  // message the output must report; the second is debug detail and must not appear in it.
  GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("The display went away"), ("test"));
  gst_object_unref(sink);
  test::CallbackRecorder& reports = recorders["output-o1"];
  ASSERT_TRUE(pumpUntil([&] { return output.state() == "error"; }));
  ASSERT_EQ(reports.errors.size(), 1u);  // pipeline.error
  EXPECT_EQ(reports.errors[0].message, "The display went away");
  EXPECT_EQ(stateEvents(), (std::vector<Json>{stateEvent("o1", "running"),
                                              stateEvent("o1", "error", "The display went away")}));
  EXPECT_FALSE(videoTap->hasConsumers());

  // A later report of the same pipeline changes nothing.
  PipelineError again;
  // The callback is called directly with a second error. The recorder counts it, giving two
  // reports, but the output keeps its first message and sends no third event.
  again.message = "Still gone";
  output.pipeline()->callbacks.onError(again);
  settle();
  EXPECT_EQ(reports.errors.size(), 2u);
  EXPECT_EQ(stateEvents().size(), 2u);
  EXPECT_EQ(output.describe()["error"], "The display went away");
  EXPECT_NE(output.pipeline(), nullptr);  // kept for its description
}

TEST_F(OutputSinkTest, AnErrorOnItsWayWhileStoppingLeavesTheOutputStopped) {
  OutputSink& output = make("o1", spec("surface"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  // The order matters: the error is reported first, the stop comes before the loop runs the posted
  // job, and settle then lets that job run against a stopped output. A job that ignored the stop
  // would leave the state at "error".
  PipelineError late;
  late.message = "Late";
  output.pipeline()->callbacks.onError(late);  // its job is posted, not run
  output.stop(true);
  settle();
  EXPECT_EQ(output.state(), "stopped");
  EXPECT_EQ(stateEvents(), (std::vector<Json>{stateEvent("o1", "running"),
                                              stateEvent("o1", "stopped")}));
}

TEST_F(OutputSinkTest, StopWithOrWithoutWaitingSendsStopped) {
  startFeeds();
  // Both ways run on one rig, so the outputs get different ids and the events are cleared for each
  // round. The count of two further down then means this round's "running" and "stopped" alone.
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    events.clear();
    OutputSink& output = make(wait ? "w" : "n", spec("ndi"));
    std::string message;
    ASSERT_TRUE(output.start(message)) << message;
    // An NDI output takes pictures and sound. Waiting for both counters shows that both taps were
    // feeding it, which gives the checks after the stop a meaning.
    ASSERT_TRUE(pumpUntil([&] {
      return count(output, "frames") >= 2 && count(output, "audioBuffers") >= 2;
    }));
    output.stop(wait);
    EXPECT_FALSE(videoTap->hasConsumers());
    EXPECT_FALSE(audioTap->hasConsumers());
    const Json described = output.describe();
    EXPECT_EQ(described["state"], "stopped");
    EXPECT_EQ(described["error"], nullptr);
    // A waited stop leaves the pipeline in the description with the state "stopped". Without
    // waiting the output describes no pipeline, so the key holds null.
    if (wait) {
      EXPECT_EQ(described["pipeline"]["state"], "stopped") << described.dump();
    } else {
      EXPECT_EQ(described["pipeline"], nullptr);
    }
    EXPECT_EQ(stateEvents().back(), stateEvent(wait ? "w" : "n", "stopped"));
    EXPECT_EQ(stateEvents().size(), 2u);

    // Stopped outputs take nothing more.
    const uint64_t frames = count(output, "frames");
    // Nothing has stopped the feeds, so an output still joined to the tap would count more frames
    // while the loop settles.
    settle();
    EXPECT_EQ(count(output, "frames"), frames);
  }
}

TEST_F(OutputSinkTest, TheDestructorSendsNothing) {
  startFeeds();
  OutputSink& output = make("o1", spec("surface"));
  std::string message;
  ASSERT_TRUE(output.start(message)) << message;
  ASSERT_TRUE(pumpUntil([&] { return count(output, "frames") >= 1; }));
  // Drops the "running" event of the start, so whatever is left at the end was sent by the
  // destruction. The reference `output` is dead after destroy and must not be used.
  events.clear();
  destroy(output);
  settle();
  EXPECT_TRUE(stateEvents().empty());
  EXPECT_FALSE(videoTap->hasConsumers());
}

TEST_F(OutputSinkTest, TheDescriptionHasItsFourteenKeysForEveryKind) {
  const std::set<std::string> keys = {
      "outputId", "camera", "deviceName", "sdi",    "state", "error",        "source",
      "kind",     "ndiName", "sink",      "frames", "droppedFrames", "audioBuffers", "pipeline"};
  struct Row {
    const char* kind;
    bool starts;  // the chains of the other kinds are not built here
    Json deviceName;
    Json sdi;
    Json ndiName;
  };
  const std::vector<Row> rows = {
      {"surface", true, nullptr, nullptr, nullptr},
      {"ndi", true, nullptr, nullptr, "Studio"},
      {"audio", true, "Desk", nullptr, nullptr},
      {"sdi", false, "Desk",
       {{"mode", "1080p50"}, {"videoCaps", nullptr}, {"audioCaps", nullptr}}, nullptr},
      {"virtualcam", false, nullptr, nullptr, nullptr},
  };
  test::setTestAudioDevices({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    // Each kind gets the same request with all the names filled in. A null expected in a row
    // therefore means that this kind doesn't show the value: "Desk" appears for audio and sdi,
    // "Studio" for ndi.
    OutputSpec request = spec(row.kind);
    request.source = "preview";
    request.deviceName = "Desk";
    request.ndiName = "Studio";
    request.sdiMode = "1080p50";
    OutputSink& output = make(std::string("out-") + row.kind, request);
    if (row.starts) {
      std::string message;
      ASSERT_TRUE(output.start(message)) << message;
    }
    const Json described = output.describe();
    std::set<std::string> seen;
    for (const auto& [key, value] : described.items()) seen.insert(key);
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(described["outputId"], std::string("out-") + row.kind);
    EXPECT_EQ(described["kind"], row.kind);
    EXPECT_EQ(described["source"], "preview");
    EXPECT_EQ(described["camera"], nullptr);
    EXPECT_EQ(described["deviceName"], row.deviceName);
    EXPECT_EQ(described["sdi"], row.sdi);
    EXPECT_EQ(described["ndiName"], row.ndiName);
    // An output that was made but not started already says "starting", and its pipeline isn't an
    // object yet.
    EXPECT_EQ(described["state"], row.starts ? "running" : "starting");
    EXPECT_EQ(described["error"], nullptr);
    EXPECT_EQ(described["pipeline"].is_object(), row.starts);
    if (row.starts) {
      EXPECT_EQ(described["pipeline"]["id"], std::string("output-out-") + row.kind);
    }
    for (const char* counter : {"frames", "droppedFrames", "audioBuffers"}) {
      EXPECT_TRUE(described[counter].is_number_unsigned()) << counter;
    }
  }
}

TEST_F(OutputSinkTest, EachKindLogsWhereItSends) {
  test::TestAudioDeviceSpec speakers;
  speakers.displayName = "Desk Speakers";
  speakers.deviceClass = "Audio/Sink";
  speakers.caps = "audio/x-raw";
  speakers.element = "fakesink";
  test::setTestAudioDevices({speakers});
  AudioDevice device = listAudioOutputs().at(0);

  struct Row {
    const char* id;
    OutputSpec spec;
    bool device;
    const char* line;
  };
  OutputSpec surface = spec("surface");
  OutputSpec ndi = spec("ndi");
  ndi.source = "scene";
  ndi.ndiName = "Studio A";
  OutputSpec defaultSound = spec("audio");
  OutputSpec unnamedDevice = spec("audio");
  // The device id alone changes nothing in the quoted name, which comes from the spec's deviceName
  // and is "default" without one. The part in brackets is the sink: handing over the device turns
  // autoaudiosink into the device's fakesink.
  unnamedDevice.deviceId = "desk-1";
  OutputSpec namedDevice = unnamedDevice;
  namedDevice.deviceName = "Desk Speakers";
  const std::vector<Row> rows = {
      {"s", surface, false, "Output s: program to fakesink"},
      {"n", ndi, false, "Output n: scene to NDI \"Studio A\""},
      {"a", defaultSound, false, "Output a: program to sound device \"default\" (autoaudiosink)"},
      {"d", unnamedDevice, true, "Output d: program to sound device \"default\" (fakesink)"},
      {"e", namedDevice, true, "Output e: program to sound device \"Desk Speakers\" (fakesink)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    OutputSink& output = make(row.id, row.spec);
    if (row.device) output.setAudioDevice(device);
    test::StderrCapture capture;
    std::string message;
    ASSERT_TRUE(output.start(message)) << message;
    const std::vector<Json> lines = test::linesWithMessage(capture.text(), row.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "INFO");
    EXPECT_EQ(lines[0]["subsystem"], "ENGINE");
  }
}

}  // namespace
}  // namespace tolvan
