// The mixer's sources in this process, with a test device provider: devices
// looked up again after a failure, stale device lists, the health check, the
// crackle watch, stale failures, an input's sound and the refusals, and a
// retired pipeline whose stop is held back while its id is used again.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioMixer.h"
#include "audio/MixerHarness.h"
#include "core/DeviceScanThread.h"
#include "support/LogCapture.h"
#include "support/StallSink.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::MixerAccess;
using test::MixerHarness;
using test::pumpUntil;
using Clock = std::chrono::steady_clock;
using Source = AudioMixer::Source;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kSecond = 1'000'000'000;
// A device whose sound ends after about half a second: it fails with "end of
// stream" each time it is opened.
constexpr const char* kShortLived = "audiotestsrc is-live=true num-buffers=25";
constexpr const char* kEndOfStream = "end of stream — trying again in 1 s";

test::TestAudioDeviceSpec mic(const std::string& id, const std::string& name,
                              const std::string& element) {
  return {name, "Audio/Source", "audio/x-raw, channels=(int)2", "p, device.id=(string)" + id,
          element};
}

AudioSourceSpec deviceSpec(const std::string& id) {
  const AudioDeviceList devices = listAudioInputs();
  std::string error;
  const AudioDevice* device = findAudioDevice(devices, id, "", error);
  EXPECT_NE(device, nullptr) << error;
  AudioSourceSpec spec;
  spec.kind = AudioSourceSpec::Kind::device;
  if (device) spec.device = *device;
  return spec;
}

AudioSourceSpec toneSpec() {
  AudioSourceSpec spec;
  spec.kind = AudioSourceSpec::Kind::testTone;
  return spec;
}

class MixerSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::registerTestAudioDevices();
    test::registerStallSink();
  }
  void TearDown() override { test::setTestAudioDevices({}); }

  Source& add(const std::string& id, const AudioSourceSpec& spec) {
    std::string message;
    EXPECT_TRUE(h.mixer->addSource(id, spec, {}, message)) << message;
    return *h.mixer->find(id);
  }
  std::string refusal(const std::string& id, const AudioSourceSpec& spec) {
    std::string message;
    EXPECT_FALSE(h.mixer->addSource(id, spec, {}, message));
    return message;
  }
  std::vector<Json> changes(const std::string& id) {
    std::vector<Json> found;
    for (const Json& data : h.eventsNamed("audio.sourceStateChanged")) {
      if (data["sourceId"] == id) found.push_back(data);
    }
    return found;
  }
  // The error text of the source's latest "error" event; empty when none.
  std::string lastError(const std::string& id) {
    std::string text;
    for (const Json& change : changes(id)) {
      if (change["state"] == "error") text = change["error"];
    }
    return text;
  }
  bool waitState(const std::string& id, const std::string& state,
                 std::chrono::milliseconds bound = 10s) {
    return pumpUntil(
        [&] {
          const Source* source = h.mixer->find(id);
          return source && source->state == state;
        },
        bound);
  }
  bool waitLive(const std::string& id) {
    return pumpUntil([&] {
      const Source* source = h.mixer->find(id);
      return source && source->state == "live" && source->pipeline;
    });
  }

  test::LogCapture log;
  MixerHarness h;
};

TEST_F(MixerSources, AFailedDeviceIsFoundAgainByIdThenByNameOrReportedNotConnected) {
  test::setTestAudioDevices({mic("m1", "Test desk mic", kShortLived)});
  Source& source = add("m", deviceSpec("m1"));
  ASSERT_TRUE(waitLive("m"));
  EXPECT_EQ(source.restarts, 0);

  struct Step {
    std::vector<test::TestAudioDeviceSpec> devices;  // listed at the next retry
    std::string id;                                  // the device opened then
    std::string name;
  };
  const std::vector<Step> steps = {
      {{mic("m1", "Renamed mic", kShortLived)}, "m1", "Renamed mic"},  // by id first
      {{mic("m2", "Renamed mic", kShortLived)}, "m2", "Renamed mic"},  // then by name
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    const int restarts = source.restarts;
    source.attempts = 0;  // every retry after 1 s
    ASSERT_TRUE(waitState("m", "error"));
    EXPECT_EQ(source.error, kEndOfStream);
    test::setTestAudioDevices(step.devices);
    ASSERT_TRUE(pumpUntil([&] { return source.restarts == restarts + 1 && source.pipeline; }));
    EXPECT_EQ(source.spec.device.id, step.id);
    EXPECT_EQ(source.spec.device.name, step.name);
    EXPECT_EQ(source.pipeline->spec.device.device, source.spec.device.device);
    ASSERT_TRUE(waitLive("m"));
  }

  // Unplugged: the stored name, quoted, is not connected.
  source.attempts = 0;
  ASSERT_TRUE(waitState("m", "error"));
  test::setTestAudioDevices({});
  ASSERT_TRUE(pumpUntil([&] { return source.error.find("not connected") != std::string::npos; }));
  EXPECT_EQ(source.error, "\"Renamed mic\" is not connected — trying again in 2 s");
  EXPECT_EQ(source.pipeline, nullptr);
  EXPECT_EQ(changes("m").back()["retryInMs"], 2000);
}

TEST_F(MixerSources, ADeviceListAskedForByAnEarlierRecordIsIgnored) {
  test::setTestAudioDevices({mic("m1", "Test desk mic", kShortLived)});
  const AudioSourceSpec spec = deviceSpec("m1");
  Source* first = &add("m", spec);
  ASSERT_TRUE(waitState("m", "error"));

  // The device-scan thread is held, so lists come back only when the test
  // says, in the order they were asked for.
  std::promise<void> gate;
  struct Release {
    std::promise<void>& gate;
    bool done = false;
    void operator()() {
      if (!done) gate.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{gate};
  runOnDeviceScanThread([held = gate.get_future().share()] { held.wait(); });
  ASSERT_TRUE(pumpUntil([&] { return first->lookupTicket != 0; }));
  // The first record's list will still see "m1"; every later one "m2".
  runOnDeviceScanThread(
      [] { test::setTestAudioDevices({mic("m2", "Test desk mic", "audiotestsrc")}); });

  // Removed and added again under the same id; the new record fails in turn
  // and asks for a list of its own.
  ASSERT_TRUE(h.mixer->removeSource("m"));
  Source& second = add("m", spec);
  ASSERT_TRUE(waitState("m", "error"));
  ASSERT_TRUE(pumpUntil([&] { return second.lookupTicket != 0; }));

  release();
  ASSERT_TRUE(waitLive("m"));
  EXPECT_EQ(second.spec.device.id, "m2") << "opened from its own list, not the earlier one";
  EXPECT_EQ(second.restarts, 1);
}

TEST_F(MixerSources, ACaptureThatNeverSoundsIsFailedTenSecondsAfterOpening) {
  test::setTestAudioDevices({mic("q", "Quiet mic", "audiotestsrc is-live=true ! valve drop=true")});
  Source& source = add("q", deviceSpec("q"));
  ASSERT_TRUE(pumpUntil([&] { return source.pipeline != nullptr; }));
  test::flushMainLoop();
  EXPECT_EQ(source.state, "starting");
  MixerAccess::checkHealth(*h.mixer, source.openedAt + 10 * kSecond);
  EXPECT_EQ(source.state, "starting") << "not yet more than 10 s";

  MixerAccess::checkHealth(*h.mixer, source.openedAt + 10 * kSecond + 1);
  EXPECT_EQ(source.state, "error");
  EXPECT_EQ(source.error, "no sound within 10 s of opening — trying again in 1 s");
  EXPECT_EQ(log.count(LogLevel::WARNING, "Audio source q failed: no sound within 10 s of opening "
                                         "— the mix keeps running"),
            1);
  EXPECT_EQ(source.pipeline, nullptr);
  EXPECT_TRUE(source.retiring);
}

TEST_F(MixerSources, ACaptureThatStopsSoundingIsFailedAfterThreeSeconds) {
  Source& source = add("t", toneSpec());
  ASSERT_TRUE(waitLive("t"));
  // The tone's buffers pass its source pad, each noting when, until the gate
  // closes; the next one is held there. The silence the mixer hears begins
  // with the last buffer that passed, not when the gate closed: on a busy
  // machine the capture's thread may not have run for a while before that.
  struct Gate {
    std::atomic<bool> closed{false};
    std::atomic<int64_t> lastPassedNs{0};  // steady clock
  };
  auto gate = std::make_shared<Gate>();
  GstElement* src = gst_bin_get_by_name(GST_BIN(source.pipeline->pipeline->pipeline), "src");
  ASSERT_NE(src, nullptr);
  GstPad* pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        Gate& g = **static_cast<std::shared_ptr<Gate>*>(data);
        if (g.closed) return GST_PAD_PROBE_OK;
        g.lastPassedNs = Clock::now().time_since_epoch() / 1ns;
        return GST_PAD_PROBE_PASS;
      },
      new std::shared_ptr<Gate>(gate),
      [](gpointer data) { delete static_cast<std::shared_ptr<Gate>*>(data); });
  gst_object_unref(pad);
  gst_object_unref(src);
  ASSERT_TRUE(pumpUntil([&] { return gate->lastPassedNs > 0; }));
  gate->closed = true;

  ASSERT_TRUE(waitState("t", "error", 10s));
  const int64_t silentNs = Clock::now().time_since_epoch() / 1ns - gate->lastPassedNs;
  EXPECT_GE(silentNs, 3 * kSecond);
  EXPECT_EQ(source.error, "no sound for 3 s — trying again in 1 s");
  // The retired capture stops although its thread was held.
  ASSERT_TRUE(waitLive("t"));
  EXPECT_TRUE(pumpUntil([&] { return MixerAccess::retiringSources(*h.mixer).empty(); }));
}

TEST_F(MixerSources, TenSecondsLiveBringTheRetryDelayBackToOneSecond) {
  Source& source = add("t", toneSpec());
  ASSERT_TRUE(waitLive("t"));
  std::vector<int> delays;
  auto failAndComeBack = [&] {
    MixerAccess::fail(*h.mixer, source, "test failure");
    delays.push_back(changes("t").back()["retryInMs"]);
    ASSERT_TRUE(waitLive("t"));
  };
  failAndComeBack();
  failAndComeBack();
  EXPECT_EQ(source.attempts, 2);
  source.liveSince -= 11 * kSecond;
  ASSERT_TRUE(pumpUntil([&] { return source.attempts == 0; }, 2s));
  EXPECT_EQ(source.state, "live");
  failAndComeBack();
  EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 1000}));
  EXPECT_EQ(source.restarts, 3);
}

TEST_F(MixerSources, ALateFailureOfARetiredPipelineChangesNothing) {
  Source& source = add("t", toneSpec());
  ASSERT_TRUE(waitLive("t"));
  MixerAccess::fail(*h.mixer, source, "first");
  const guint timer = source.retryTimer;
  ASSERT_NE(timer, 0u);
  const std::size_t events = h.events.size();

  MixerAccess::fail(*h.mixer, source, "late");
  EXPECT_EQ(h.events.size(), events);
  EXPECT_EQ(source.retryTimer, timer);
  EXPECT_EQ(source.attempts, 1);
  EXPECT_EQ(source.error, "first — trying again in 1 s");
  EXPECT_EQ(log.count(LogLevel::WARNING, "Audio source t failed: late — the mix keeps running"), 0);
}

TEST_F(MixerSources, CrackleReopensAtMostThreeTimesInTenMinutes) {
  Source& source = MixerAccess::addRecord(*h.mixer, "c");
  AudioBridge& bridge = *source.bridge;
  const int64_t t0 = 1000 * kSecond;
  struct Step {
    double at;  // seconds after t0
    int discontinuities, late, overruns;
    bool reopened;
  };
  // Two one-second windows of 10 or more broken buffers a second reopen the
  // source; a quieter window starts the count again.
  const std::vector<Step> steps = {
      {0.0, 0, 0, 0, false},     {0.5, 20, 0, 0, false},  {1.0, 0, 0, 0, false},
      {2.0, 5, 5, 5, true},      {3.0, 9, 0, 0, false},   {4.0, 10, 0, 0, false},
      {5.0, 10, 0, 0, true},     {6.0, 30, 0, 0, false},  {7.0, 30, 0, 0, true},
      {8.0, 30, 0, 0, false},    {9.0, 30, 0, 0, false},  {10.0, 30, 0, 0, false},
      {11.0, 30, 0, 0, false},   {603.0, 0, 0, 0, false}, {604.0, 10, 0, 0, false},
      {605.0, 10, 0, 0, true},
  };
  const std::string stillCrackles =
      "Audio source c still crackles after 3 reopens in 10 minutes: leaving it running";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    bridge.discontinuities += step.discontinuities;
    bridge.lateBuffers += step.late;
    *source.overruns += step.overruns;
    const int64_t now = t0 + static_cast<int64_t>(step.at * 1e9);
    EXPECT_EQ(MixerAccess::watchForCrackle(*h.mixer, source, now), step.reopened);
    EXPECT_EQ(log.count(LogLevel::WARNING, stillCrackles), step.at >= 9.0 ? 1 : 0);
  }
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      "Audio source c is crackling (15 broken buffers a second for 2 s): "
                      "reopening it"),
            1);
  EXPECT_EQ(log.count(LogLevel::WARNING, "Audio source c is crackling (30 broken buffers a "
                                         "second for 2 s): reopening it"),
            1);
  EXPECT_EQ(source.error,
            "The sound was crackling, so it was restarted — trying again in 1 s")
      << "the later reopens found a retry already pending";
}

TEST_F(MixerSources, AnInputsSoundJoinsThroughItsOwnBridge) {
  // The sound of a video input: its own pipeline pushes into a bridge the
  // production engine owns.
  auto bridge = std::make_shared<AudioBridge>();
  AudioSourceSpec input;
  input.kind = AudioSourceSpec::Kind::input;
  input.inputId = "cam1";
  EXPECT_EQ(refusal("a", input), "Input cam1 has no sound in the media engine")
      << "before the runtime has set the lookup";
  h.mixer->inputAudio = [&](const std::string& id) {
    return id == "cam1" ? bridge : std::shared_ptr<AudioBridge>();
  };
  AudioInputPipeline capture("cam1", toneSpec(), bridge);
  PipelineError error;
  ASSERT_TRUE(capture.start({}, {}, error)) << error.message;

  test::AudioTapWatch program(h.mixer->programTap());
  Source& source = add("a", input);
  EXPECT_EQ(source.bridge, bridge);
  ASSERT_TRUE(waitState("a", "live"));
  EXPECT_TRUE(source.branchAttached);
  EXPECT_EQ(source.pipeline, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return program.peak() > 0.4f; }));
  capture.stop("test over");
}

TEST_F(MixerSources, RefusalsLeaveTheFirstSourceAlone) {
  test::setTestAudioDevices({mic("m1", "Test desk mic", "audiotestsrc")});
  auto bridge = std::make_shared<AudioBridge>();
  h.mixer->inputAudio = [&](const std::string& id) {
    return id == "cam1" ? bridge : std::shared_ptr<AudioBridge>();
  };
  AudioSourceSpec input;
  input.kind = AudioSourceSpec::Kind::input;
  input.inputId = "cam1";
  AudioSourceSpec system;
  system.kind = AudioSourceSpec::Kind::system;
  AudioSourceSpec otherInput = input;
  otherInput.inputId = "cam2";
  const AudioSourceSpec device = deviceSpec("m1");
  add("d", device);
  add("i", input);
  add("s", system);
  const std::size_t events = h.events.size();

  struct Refusal {
    std::string id;
    AudioSourceSpec spec;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"d", toneSpec(), "Audio source d already exists"},
      {"d2", device, "\"Test desk mic\" is already open as audio source d"},
      {"i2", input, "Input cam1's sound is already audio source i"},
      {"i3", otherInput, "Input cam2 has no sound in the media engine"},
      {"s2", system, "Internal audio is already audio source s"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refusal(r.id, r.spec), r.message);
  }
  EXPECT_EQ(MixerAccess::sources(*h.mixer).size(), 3u);
  EXPECT_EQ(h.mixer->find("d")->spec.device.id, "m1");
  for (std::size_t i = events; i < h.events.size(); ++i) {
    EXPECT_NE(h.events[i].second["state"], "starting") << "no source was added";
  }
}

// The first source of an id retires its capture, is removed, and a second
// one is added under that id while the first capture is still stopping.
TEST_F(MixerSources, ARetiredCaptureOnlyReleasesTheRecordThatRetiredIt) {
  // The device's element holds its pipeline's stop until the test lets go.
  test::setTestAudioDevices({mic(
      "m1", "Held mic",
      "audiotestsrc is-live=true ! tee name=t t. ! queue ! tolvanstallsink name=stall "
      "stop-delay-ms=60000 t. ! queue")});
  const AudioSourceSpec spec = deviceSpec("m1");
  auto letGo = [](AudioMixer::RetiringSource& entry) {
    GstElement* stall = gst_bin_get_by_name(GST_BIN(entry.pipeline->pipeline->pipeline), "stall");
    ASSERT_NE(stall, nullptr);
    g_object_set(stall, "stop-delay-ms", 0u, nullptr);
    gst_object_unref(stall);
  };
  auto& retiring = MixerAccess::retiringSources(*h.mixer);

  add("m", spec);
  ASSERT_TRUE(waitLive("m"));
  ASSERT_TRUE(h.mixer->removeSource("m"));
  ASSERT_EQ(retiring.size(), 1u);
  AudioMixer::RetiringSource* firstStop = retiring[0].get();

  Source& second = add("m", spec);
  ASSERT_TRUE(waitLive("m"));
  MixerAccess::fail(*h.mixer, second, "test failure");
  ASSERT_EQ(retiring.size(), 2u);
  EXPECT_TRUE(second.retiring);

  // The first record's stop completes: the second still waits for its own.
  letGo(*firstStop);
  ASSERT_TRUE(pumpUntil([&] { return retiring.size() == 1; }));
  EXPECT_TRUE(second.retiring);
  ASSERT_TRUE(pumpUntil([&] { return second.restarts == 1; }, 3s));
  test::flushMainLoop();
  EXPECT_EQ(second.state, "starting");
  EXPECT_EQ(second.pipeline, nullptr) << "no second capture while the last one still stops";

  letGo(*retiring[0]);
  ASSERT_TRUE(waitLive("m"));
  EXPECT_FALSE(second.retiring);
  // Let the last capture go before the mixer stops it.
  h.mixer->removeSource("m");
  letGo(*retiring[0]);
  EXPECT_TRUE(pumpUntil([&] { return retiring.empty(); }));
}

}  // namespace
}  // namespace tolvan
