/*
 * Runs the whole mixer with real GStreamer pipelines and checks how the program mix is built, fed,
 * measured and taken down. Keep-alive keys and sources decide whether the mix exists; a source's
 * sound goes from its bridge through an appsrc and a tee into one queue for the program mix and
 * one for the monitor mix. Mixer work happens on the main loop, so the tests pump it until a
 * condition holds, while buffers and overruns arrive on streaming threads. A retired pipeline
 * stays in a list with the pads it still holds until its stop has completed, and no new program
 * mix starts before then.
 */
#include "audio/AudioMixer.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "audio/MixerHarness.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using test::MixerAccess;
using test::MixerHarness;
using test::kMs;
using test::pumpUntil;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr const char* kMixCaps =
    "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=interleaved";
// The reason a retired mix reports when its last user leaves; the cases below compare it with what
// the pipeline was stopped with.
constexpr const char* kNothingLeft = "nothing records the program mix and no audio sources are left";

TEST(AudioMixer, AKeyAloneRunsTheProgramMixWithContinuousSilenceOnBothTaps) {
  // Installed before the mixer exists, so the line logged when the mix starts running is caught.
  test::StderrCapture log;
  MixerHarness h;
  test::AudioTapWatch program(h.mixer->programTap());
  test::AudioTapWatch monitor(h.mixer->monitorTap());
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  // The first buffers may pass while the pipeline is still taking its base
  // time, which moves their clock times; on a loaded machine that lasts a
  // while. Judged from ten buffers after it runs.
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 10 && monitor.buffers() >= 10; }));
  program.reset();
  monitor.reset();
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 40 && monitor.buffers() >= 40; }));

  for (const test::AudioTapWatch* tap : {&program, &monitor}) {
    EXPECT_TRUE(tap->capsAre(kMixCaps));
    EXPECT_EQ(tap->peak(), 0.0f);
    // 48000 frames a second for 10 ms is 480 frames, each of two 4-byte floats: 3840 bytes.
    for (std::size_t size : tap->sizes()) EXPECT_EQ(size, 480u * 8u) << "10 ms of stereo float";
    const std::vector<uint64_t> times = tap->times();
    for (std::size_t i = 1; i < times.size(); ++i) {
      // Times are in nanoseconds, so neighbours must be 10 ms apart to within 1 µs; a gap or an
      // overlap in the silence would show here.
      EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 10.0 * kMs, 1000.0) << i;
    }
  }

  test::CallbackRecorder& recorder = h.recorders[AudioMixer::kPipelineId];
  EXPECT_TRUE(recorder.reached(PipelineState::PLAYING));
  ASSERT_TRUE(pumpUntil([&] { return !recorder.stats.empty(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(recorder.stats.back()["sources"].is_object());
  EXPECT_EQ(h.program()->describe()["id"], "program-audio");
  EXPECT_EQ(h.program()->describe()["kind"], "program-audio");

  // The log is read after the mixer has gone, so the single line is counted over its whole life.
  h.mixer.reset();
  const auto running = test::linesWithMessage(log.text(), "Program audio running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["subsystem"], "AUDIO");
  EXPECT_EQ(running[0]["level"], "INFO");
}

// Each case runs its steps and checks the program mix at once; then, once
// everything retired has stopped, the mix exists exactly while a key or a
// source needs it, and never beside a pipeline still stopping.
TEST(AudioMixer, KeepAliveKeysBuildAndRetireTheProgramMix) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "+key", "-key", or "source"
    bool program;  // right after the steps
    std::size_t retiring;
    // True when the mix is needed again but has to wait for the retired one to stop.
    bool rebuildPending;
    // The reason the retired pipeline was stopped with; nullptr skips the check.
    const char* retiredWith;
    bool neededAtEnd;  // once everything retired has stopped
  };
  // Keys form a set and not a count: adding "recordings" twice and removing it once leaves none,
  // so the mix retires. Removing a key that was never held changes nothing. A source needs the mix
  // as much as a key does.
  const std::vector<Case> cases = {
      {"a key alone", {"+recordings"}, true, 0, false, nullptr, true},
      {"the same key twice, removed once", {"+recordings", "+recordings", "-recordings"}, false, 1,
       false, kNothingLeft, false},
      {"removing a key not held", {"+recordings", "-outputs"}, true, 0, false, nullptr, true},
      {"one of two keys leaving", {"+recordings", "+outputs", "-recordings"}, true, 0, false,
       nullptr, true},
      {"the last key leaving beside a source", {"source", "+recordings", "-recordings"}, true, 0,
       false, nullptr, true},
      {"a key while the retired mix still stops", {"+recordings", "-recordings", "+outputs"}, false,
       1, true, kNothingLeft, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixerHarness h;
    for (const std::string& step : c.steps) {
      if (step == "source") {
        MixerAccess::addRecord(*h.mixer, "mic");
      } else {
        h.mixer->setKeepAlive(step.substr(1), step[0] == '+');
      }
    }
    const bool needed = c.neededAtEnd;
    // Nothing has been pumped since the steps, so these checks see what the calls did by
    // themselves, before a stop or a rebuild could finish.
    EXPECT_EQ(h.program() != nullptr, c.program);
    EXPECT_EQ(MixerAccess::retiring(*h.mixer).size(), c.retiring);
    EXPECT_EQ(MixerAccess::rebuildPending(*h.mixer), c.rebuildPending);
    if (c.retiredWith) {
      EXPECT_TRUE(h.stoppedWith(c.retiredWith));
    }

    bool overlap = false;
    ASSERT_TRUE(pumpUntil([&] {
      // Looked at on each round of the pump, so a new pipeline standing beside one that is still
      // stopping is noticed even if the end state is right.
      if (h.program() && !MixerAccess::retiring(*h.mixer).empty()) overlap = true;
      return MixerAccess::retiring(*h.mixer).empty() && (!needed || h.running());
    }));
    EXPECT_FALSE(overlap) << "a new program pipeline only once the old one has stopped";
    EXPECT_EQ(h.program() != nullptr, needed);
    EXPECT_EQ(h.running(), needed);
  }
}

TEST(AudioMixer, ASourceIsHeardOnAFreshProgramMixAndWhenAttachedToARunningOne) {
  for (const bool attachToRunning : {false, true}) {
    SCOPED_TRACE(attachToRunning ? "attached to a running mix" : "built with the mix");
    MixerHarness h;
    test::AudioTapWatch program(h.mixer->programTap());
    test::AudioTapWatch monitor(h.mixer->monitorTap());
    if (attachToRunning) {
      h.mixer->setKeepAlive("recordings", true);
      ASSERT_TRUE(h.waitRunning());
    }
    // In the first round no key is held, so adding the tone is what brings the mix up; in the
    // second it joins a pipeline that is already playing.
    MixerAccess::Source& tone = MixerAccess::addTestTone(*h.mixer, "tone");
    ASSERT_TRUE(h.waitRunning());
    ASSERT_TRUE(pumpUntil([&] { return tone.state == "live" && tone.programGain == 1.0; }));
    // Reset once the ramp is over, so the peaks are measured at full gain.
    program.reset();
    monitor.reset();
    // A 0.5 sine at unity gain. The monitor's sink tries every audio output
    // this machine lacks before it settles, which takes a while under load.
    ASSERT_TRUE(pumpUntil([&] { return program.peak() > 0.4f && monitor.peak() > 0.4f; }, std::chrono::seconds(30)))
        << program.peak() << " " << monitor.peak();
    // The tone reaches each mix once at 0.5; mixed in twice in step it would come near 1.0.
    EXPECT_LT(program.peak(), 0.6f);
    EXPECT_GT(tone.bridge->received.load(), 0u);
  }
}

// Both queues drop sound when they overrun, but only the program queue's losses count against the
// source, in its own counter and in the pipeline's statistics.
TEST(AudioMixer, ProgramQueueOverrunsCountForTheSourceMonitorQueueOverrunsDoNot) {
  MixerHarness h;
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  MixerAccess::Source& tone = MixerAccess::addTestTone(*h.mixer, "tone");
  ASSERT_TRUE(pumpUntil([&] { return tone.bridge->received.load() > 5; }));

  auto sourceDrops = [&] {
    const Json stats = h.program()->collectStats();
    // A source without drops may have no entry yet, hence the default of 0.
    return stats["drops"].value("source:tone", uint64_t{0});
  };
  // Holds a queue's output back until released, so that it overruns.
  auto overrunWhileBlocked = [&](GstElement* queue) {
    // Atomic because the queue emits "overrun" on the thread that pushes into it, while the test
    // reads it here.
    std::atomic<int> overruns{0};
    const gulong handler = g_signal_connect_swapped(
        queue, "overrun", G_CALLBACK(+[](std::atomic<int>* n) { ++*n; }), &overruns);
    GstPad* pad = gst_element_get_static_pad(queue, "src");
    // With its source pad blocked the queue cannot drain, so the live tone fills it and the
    // overruns begin.
    const gulong probe = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return overruns.load() >= 5; }));
    gst_pad_remove_probe(pad, probe);
    gst_object_unref(pad);
    test::flushMainLoop();
    // The handler points at the local counter, so it has to be gone before this function returns.
    g_signal_handler_disconnect(queue, handler);
  };

  overrunWhileBlocked(tone.monitorQueue);
  // The monitor's five and more overruns are in neither count; the program
  // queue may overrun on its own on a loaded machine, and only that counts.
  EXPECT_LE(sourceDrops(), static_cast<uint64_t>(tone.overruns->load()) + 1);

  overrunWhileBlocked(tone.programQueue);
  // One signal feeds both counts; the statistics' count is raised first.
  const int64_t before = tone.overruns->load();
  // Read between the two values of the source's counter because overruns may go on meanwhile. If
  // the counter goes from 7 to 8, the statistics may say 7, 8 or 9, the last when they have been
  // raised and the counter has not yet.
  const uint64_t counted = sourceDrops();
  const int64_t after = tone.overruns->load();
  EXPECT_GE(before, 5);
  EXPECT_GE(counted, static_cast<uint64_t>(before));
  EXPECT_LE(counted, static_cast<uint64_t>(after) + 1);
  const Json drops = h.program()->collectStats()["drops"];
  for (const auto& [name, count] : drops.items()) {
    EXPECT_TRUE(name == "source:tone" || name == "program-tap" || name == "monitor-tap") << name;
  }
}

TEST(AudioMixer, DetachingABranchLeavesNoStrayElementAndTheMixRunsOn) {
  MixerHarness h;
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  MixerAccess::Source& tone = MixerAccess::addTestTone(*h.mixer, "tone");
  ASSERT_TRUE(pumpUntil([&] { return tone.programGain == 1.0; }));
  GstElement* bin = h.program()->pipeline;
  EXPECT_EQ(test::elementsNamed(bin, "src"), 5) << "appsrc, level, tee and two queues";
  GstElement* programMix = gst_bin_get_by_name(GST_BIN(bin), "program-mix");
  // One pad for the constant silence and one for the tone.
  EXPECT_EQ(test::sinkPads(programMix), 2u);

  MixerAccess::detach(*h.mixer, tone);
  // The elements leave the bin during the call itself; the mixer's request pad takes longer.
  EXPECT_EQ(test::elementsNamed(bin, "src"), 0);
  // The pad goes on the mixer's own thread, at its next buffer.
  EXPECT_TRUE(pumpUntil([&] { return test::sinkPads(programMix) == 1; }))
      << "only the silence is left";
  EXPECT_EQ(tone.programPad, nullptr);
  EXPECT_EQ(tone.appsrc, nullptr);
  EXPECT_EQ(tone.programGain, 0.0);
  gst_object_unref(programMix);

  // Sound that was on its way when the branch went fails nothing.
  test::AudioTapWatch program(h.mixer->programTap());
  // Twenty buffers are 200 ms of mix, time for a late push from the tone to show up as a pipeline
  // error.
  ASSERT_TRUE(pumpUntil([&] { return program.buffers() >= 20; }));
  EXPECT_TRUE(h.recorders[AudioMixer::kPipelineId].errors.empty());
  EXPECT_EQ(h.program()->state, PipelineState::PLAYING);
  // Detaching again only detaches the bridge.
  MixerAccess::detach(*h.mixer, tone);
  EXPECT_EQ(test::elementsNamed(bin, "src"), 0);
}

// The mixer's references to its pads move to the retired entry and are dropped when the stop has
// completed, so a pad is not freed under a pipeline that is still running down.
TEST(AudioMixer, RetiredPadsAreDroppedOnlyOnceTheStopHasCompleted) {
  MixerHarness h;
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  MixerAccess::Source& record = MixerAccess::addRecord(*h.mixer, "mic");
  PipelineError error;
  ASSERT_TRUE(MixerAccess::attach(*h.mixer, record, true, error)) << error.message;
  // Our own reference keeps the pad alive to the end, so its count can still be read after the
  // mixer has dropped its own.
  GstPad* programPad = GST_PAD(gst_object_ref(record.programPad));

  MixerAccess::retire(*h.mixer, "test");
  ASSERT_EQ(MixerAccess::retiring(*h.mixer).size(), 1u);
  // Refers into the retired entry, so it must not be used after the wait below, which ends with
  // that entry gone.
  const auto& held = MixerAccess::retiring(*h.mixer)[0]->release;
  EXPECT_EQ(held.size(), 4u) << "two silence pads and the source's two pads";
  EXPECT_NE(std::find(held.begin(), held.end(), GST_OBJECT(programPad)), held.end());
  EXPECT_EQ(record.programPad, nullptr);
  EXPECT_EQ(record.appsrc, nullptr);
  EXPECT_GE(GST_OBJECT_REFCOUNT_VALUE(programPad), 2) << "still held by the record";

  ASSERT_TRUE(pumpUntil([&] { return MixerAccess::retiring(*h.mixer).empty(); }));
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(programPad), 1) << "only ours is left";
  gst_object_unref(programPad);
}

// The figures are planted in the record and its bridge, with no sound flowing, so each reported
// value can be worked out.
TEST(AudioMixer, StatisticsCarryEachSourceAndReadingResetsTheLargestLateness) {
  MixerHarness h;
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  MixerAccess::Source& record = MixerAccess::addRecord(*h.mixer, "mic");
  record.restarts = 2;
  // 12,350,000 ns is 12.35 ms and is reported as 12.4. Drift is rounded to one decimal as well,
  // while the clock correction goes to a whole number, 12.5 to 13.
  record.bridge->maxLateness = 12'350'000;
  record.bridge->driftMs = -1.25;
  record.bridge->correctionPpm = 12.5;
  record.bridge->lateBuffers = 3;

  Json first = h.program()->collectStats()["sources"]["mic"];
  EXPECT_EQ(first.size(), 7u) << first.dump();
  EXPECT_EQ(first["maxLatenessMs"], 12.4);
  EXPECT_EQ(first["driftMs"], -1.3) << "halves away from zero";
  EXPECT_EQ(first["clockCorrectionPpm"], 13);
  EXPECT_EQ(first["lateBuffers"], 3);
  EXPECT_EQ(first["restarts"], 2);
  EXPECT_EQ(first["buffers"], 0);
  EXPECT_EQ(first["discontinuities"], 0);
  // The read above took the largest lateness and set it back to 0, so each reading covers the time
  // since the one before.
  EXPECT_EQ(h.program()->collectStats()["sources"]["mic"]["maxLatenessMs"], 0.0);

  // The same record reaches the app as pipeline.stats.
  test::CallbackRecorder& recorder = h.recorders[AudioMixer::kPipelineId];
  // Cleared so that the wait below ends on a record gathered after "mic" was added.
  recorder.stats.clear();
  ASSERT_TRUE(pumpUntil([&] { return !recorder.stats.empty(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(recorder.stats.back()["sources"].contains("mic"));
}

// A repeated state is normally dropped, but one with a retry delay goes out again, since a new
// wait has begun even if the text is the same.
TEST(AudioMixer, ASourceStateGoesOutOnceUnlessARetryDelayComesWithIt) {
  MixerHarness h;
  auto record = std::make_unique<AudioMixer::Source>();
  record->id = "mic";
  record->bridge = std::make_shared<AudioBridge>();
  MixerAccess::Source& source = *record;
  MixerAccess::sources(*h.mixer).push_back(std::move(record));

  MixerAccess::setState(*h.mixer, source, "starting");  // its state already
  MixerAccess::setState(*h.mixer, source, "live");
  MixerAccess::setState(*h.mixer, source, "live");
  MixerAccess::setState(*h.mixer, source, "error", "gone — trying again in 1 s", 1000);
  MixerAccess::setState(*h.mixer, source, "error", "gone — trying again in 1 s", 1000);
  MixerAccess::setState(*h.mixer, source, "error", "gone — trying again in 1 s");
  const auto events = h.eventsNamed("audio.sourceStateChanged");
  // Of the six calls, "live" goes out once and the error with a delay twice; the repeated
  // "starting", the second "live" and the error without a delay send nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Json{{"sourceId", "mic"},
                             {"state", "live"},
                             {"error", nullptr},
                             {"device", source.spec.deviceJson()}}));
  EXPECT_EQ(events[1]["error"], "gone — trying again in 1 s");
  EXPECT_EQ(events[1]["retryInMs"], 1000);
  EXPECT_EQ(events[2], events[1]);
}

// stop() has to finish everything before it returns: the checks after it run without pumping, so a
// pipeline left in the retiring list would fail them.
TEST(AudioMixer, StopThenTheDestructorStopsNothingTwiceAndLeavesNoTimer) {
  MixerHarness h;
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  MixerAccess::Source& tone = MixerAccess::addTestTone(*h.mixer, "tone");
  ASSERT_TRUE(pumpUntil([&] { return tone.state == "live"; }));
  const guint tick = MixerAccess::tickTimer(*h.mixer);
  ASSERT_NE(g_main_context_find_source_by_id(nullptr, tick), nullptr);

  h.mixer->stop("engine shutting down");
  EXPECT_EQ(MixerAccess::tickTimer(*h.mixer), 0u);
  EXPECT_EQ(MixerAccess::retryTimer(*h.mixer), 0u);
  // Looked up by the id saved earlier, because the mixer's own field is already 0 and would not
  // show a timer left in the default context.
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, tick), nullptr);
  EXPECT_EQ(h.program(), nullptr);
  EXPECT_EQ(tone.pipeline, nullptr);
  EXPECT_FALSE(h.mixer->hasRetiringPipelines());

  auto stops = [&](const std::string& id) {
    int n = 0;
    // Adds one for each STOPPING transition the recorder saw, so a second stop of the same
    // pipeline would give 2.
    for (const auto& t : h.recorders[id].transitions) n += t.state == PipelineState::STOPPING;
    return n;
  };
  EXPECT_EQ(stops(AudioMixer::kPipelineId), 1);
  EXPECT_EQ(stops("audio:tone"), 1);
  h.mixer.reset();
  // Runs what the destructor may have queued on the main loop, so a late second stop would be
  // recorded before the counts are read again.
  test::flushMainLoop();
  EXPECT_EQ(stops(AudioMixer::kPipelineId), 1);
  EXPECT_EQ(stops("audio:tone"), 1);
}

}  // namespace
}  // namespace tolvan
