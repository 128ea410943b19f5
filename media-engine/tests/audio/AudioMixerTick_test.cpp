/*
 * Drives the mixer's tick by hand and checks what one tick does to a source's gains and to the
 * level events, without waiting for the mixer's own timer. RunningMix keeps a program pipeline up
 * and gives it a live source; its tests then call tick and compare the source's stored gains with
 * the volume on its pad. The gain table needs no pipeline, since it asks for target gains
 * directly. The other tests cover the master, which acts on its own element at once but reaches
 * the monitor mix through ticks, and the rhythm of the level events.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>

#include "audio/AudioMixer.h"
#include "audio/MixerHarness.h"

namespace tolvan {
namespace {

using test::MixerAccess;
using test::MixerHarness;
using test::pumpUntil;
using Bus = AudioMixer::Bus;

// Keeping the returned pointer in a namespace-scope constant makes the registration run before
// main; GoogleTest owns the environment and deletes it.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Steady-clock time in nanoseconds, the unit and clock in which the levels test writes a bridge's
// lastPush.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starts from -1.0, which no gain here takes, so a read that sets nothing cannot pass for a silent
// pad at 0.0.
double padVolume(GstPad* pad) {
  double volume = -1.0;
  g_object_get(pad, "volume", &volume, nullptr);
  return volume;
}

// A live source record with a branch in the running program mix; the tests
// tick by hand and pump nothing meanwhile, so no timer tick interferes.
struct RunningMix {
  RunningMix() {
    h.mixer->setKeepAlive("recordings", true);
    EXPECT_TRUE(h.waitRunning());
  }
  // The branch is attached before the state becomes "live", and nothing ticks in between, so the
  // caller sees the pad at 0.0 and its own first tick is the first step of the ramp.
  MixerAccess::Source& liveSource(const std::string& id, AudioSourceControls controls = {}) {
    MixerAccess::Source& source = MixerAccess::addRecord(*h.mixer, id, std::move(controls));
    PipelineError error;
    EXPECT_TRUE(MixerAccess::attach(*h.mixer, source, true, error)) << error.message;
    MixerAccess::setState(*h.mixer, source, "live");
    return source;
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) MixerAccess::tick(*h.mixer);
  }
  MixerHarness h;
};

// The swapped connection hands the counter to the callback as its first argument. GObject by
// default notifies on a set even when the value stays the same, so this counts writes and not just
// changes.
int countWrites(GstPad* pad, int& counter) {
  return static_cast<int>(g_signal_connect_swapped(
      pad, "notify::volume", G_CALLBACK(+[](int* n) { ++*n; }), &counter));
}

// A gain moves by at most 0.1 a tick: 0.0 to 1.0 takes ten ticks, and a nearer target is reached
// in one.
TEST(AudioMixerTick, ANewLiveSourceRampsUpInTenTicksThenNothingIsWritten) {
  RunningMix mix;
  MixerAccess::Source& source = mix.liveSource("mic");
  EXPECT_EQ(padVolume(source.programPad), 0.0) << "every new pad starts silent";
  int writes = 0;
  countWrites(source.programPad, writes);
  for (int i = 1; i <= 10; ++i) {
    mix.ticks(1);
    EXPECT_NEAR(source.programGain, 0.1 * i, 1e-12) << i;
    EXPECT_EQ(padVolume(source.programPad), source.programGain);
  }
  // Adding 0.1 ten times in doubles gives 0.9999999999999999, so exact equality holds only if the
  // last step takes the target itself.
  EXPECT_EQ(source.programGain, 1.0) << "lands exactly on the target";
  EXPECT_EQ(source.monitorGain, 1.0);
  mix.ticks(20);
  EXPECT_EQ(writes, 10) << "a settled mixer writes no volume";

  // 0.9 to 0.95: one step of 0.05, exactly.
  source.controls.gain = 0.9;
  mix.ticks(1);
  EXPECT_EQ(source.programGain, 0.9);
  source.controls.gain = 0.95;
  mix.ticks(1);
  EXPECT_EQ(source.programGain, 0.95);
  EXPECT_EQ(padVolume(source.programPad), 0.95);
  writes = 0;
  mix.ticks(5);
  EXPECT_EQ(writes, 0);

  // A source that stops being live fades out the same way.
  MixerAccess::setState(*mix.h.mixer, source, "error", "gone");
  mix.ticks(1);
  EXPECT_NEAR(source.programGain, 0.85, 1e-12);
  // From 0.95 the first tick gave 0.85; eight more reach about 0.05 and the ninth ends on 0.0
  // without going below it.
  mix.ticks(9);
  EXPECT_EQ(source.programGain, 0.0);
  EXPECT_EQ(source.monitorGain, 0.0);
}

// Each row sets up one source and gives its target gain on Program, on the monitor and into bus
// "b1". Program and the bus ignore mute and solo; the monitor follows both, along with the master.
TEST(AudioMixerTick, GainRules) {
  auto controls = [](auto change) {
    AudioSourceControls c;
    change(c);
    return c;
  };
  auto send = [](bool on, double level) { return AudioSend{on, level}; };
  struct Row {
    const char* name;
    AudioSourceControls controls;
    double program;
    double monitor;
    double aux;  // into bus "b1"
    std::string state = "live";
    bool otherSoloed = false;
    std::vector<std::string> programInputs = {};
    double masterGain = 1.0;
    bool masterMuted = false;
  };
  // Worked rows: gain 0.5 with master gain 2.0 gives 0.5 on Program, where the master is applied
  // later, and 0.5 × 2.0 = 1.0 on the monitor. A gain of 2.0 sent to "master" at 0.5 gives 1.0 on
  // Program and leaves the monitor at 2.0. A soloed source passes by the master's gain and mute.
  const std::vector<Row> rows = {
      {"defaults", {}, 1.0, 1.0, 0.0},
      {"not live", {}, 0.0, 0.0, 0.0, "starting"},
      {"gain with master gain", controls([](auto& c) { c.gain = 0.5; }), 0.5, 1.0, 0.0, "live",
       false, {}, 2.0},
      {"master muted", {}, 1.0, 0.0, 0.0, "live", false, {}, 1.0, true},
      {"source muted", controls([&](auto& c) {
         c.muted = true;
         c.sends["b1"] = send(true, 0.5);
       }),
       1.0, 0.0, 0.5},
      {"left out of the mix", controls([&](auto& c) {
         c.includeInMix = false;
         c.sends["b1"] = send(true, 1.0);
       }),
       0.0, 1.0, 0.0},
      {"following an input off Program", controls([&](auto& c) {
         c.followsInputId = "cam1";
         c.sends["b1"] = send(true, 1.0);
       }),
       0.0, 0.0, 0.0, "live", false, {"cam2"}},
      {"following an input on Program", controls([](auto& c) { c.followsInputId = "cam1"; }), 1.0,
       1.0, 0.0, "live", false, {"cam2", "cam1"}},
      {"soloed while off Program", controls([](auto& c) {
         c.followsInputId = "cam1";
         c.soloed = true;
         c.gain = 0.7;
       }),
       0.0, 0.7, 0.0},
      {"soloed with master muted", controls([](auto& c) { c.soloed = true; }), 1.0, 1.0, 0.0,
       "live", false, {}, 1.5, true},
      {"another source soloed", {}, 1.0, 0.0, 0.0, "live", true},
      {"master send off", controls([&](auto& c) { c.sends["master"] = send(false, 1.0); }), 0.0,
       1.0, 0.0},
      {"master send level", controls([&](auto& c) {
         c.gain = 2.0;
         c.sends["master"] = send(true, 0.5);
       }),
       1.0, 2.0, 0.0},
      {"aux send", controls([&](auto& c) {
         c.gain = 0.5;
         c.sends["b1"] = send(true, 1.5);
       }),
       0.5, 0.5, 0.75},
      {"aux send off", controls([&](auto& c) { c.sends["b1"] = send(false, 1.5); }), 1.0, 1.0,
       0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MixerHarness h;  // no program mix: the rules need none
    auto& sources = MixerAccess::sources(*h.mixer);
    auto record = std::make_unique<AudioMixer::Source>();
    record->id = "a";
    record->controls = row.controls;
    record->state = row.state;
    record->bridge = std::make_shared<AudioBridge>();
    // Taken before the move below; the record stays at its address when the unique_ptr goes into
    // the list.
    AudioMixer::Source& source = *record;
    sources.push_back(std::move(record));
    if (row.otherSoloed) {
      auto other = std::make_unique<AudioMixer::Source>();
      other->id = "b";
      // This record is never set live, yet its solo still has to silence the other source on the
      // monitor.
      other->controls.soloed = true;
      other->bridge = std::make_shared<AudioBridge>();
      sources.push_back(std::move(other));
    }
    h.mixer->setProgramInputs(row.programInputs);
    h.mixer->setMaster(row.masterGain, row.masterMuted);
    EXPECT_DOUBLE_EQ(MixerAccess::target(*h.mixer, source, Bus::Program), row.program);
    EXPECT_DOUBLE_EQ(MixerAccess::target(*h.mixer, source, Bus::Monitor), row.monitor);
    EXPECT_DOUBLE_EQ(MixerAccess::auxTarget(*h.mixer, source, "b1"), row.aux);
    // Without an entry, "master" means the source's gain on its way in.
    if (!row.controls.sends.count("master") && row.program > 0.0) {
      // A missing entry means different things: for "b1" it sends nothing, for "master" it sends
      // at level 1. Rows with 0.0 on Program are skipped because such a source has nothing to
      // send.
      EXPECT_DOUBLE_EQ(MixerAccess::auxTarget(*h.mixer, source, "master"), row.controls.gain);
    }
  }
}

TEST(AudioMixerTick, TheMasterIsClampedAndItsMuteSilencesTheProgramMixAtOnce) {
  RunningMix mix;
  MixerAccess::Source& source = mix.liveSource("mic");
  mix.ticks(10);
  GstElement* master = MixerAccess::masterVolume(*mix.h.mixer);
  ASSERT_NE(master, nullptr);

  // The master's range is 0.0 to 2.0, so 3.0 becomes 2.0 and -1.0 becomes 0.0; the element follows
  // without a tick.
  mix.h.mixer->setMaster(3.0, false);
  EXPECT_EQ(mix.h.mixer->masterGain(), 2.0);
  double volume = -1.0;
  g_object_get(master, "volume", &volume, nullptr);
  EXPECT_EQ(volume, 2.0);
  mix.h.mixer->setMaster(-1.0, false);
  EXPECT_EQ(mix.h.mixer->masterGain(), 0.0);

  mix.h.mixer->setMaster(0.8, true);
  g_object_get(master, "volume", &volume, nullptr);
  EXPECT_EQ(volume, 0.0) << "no ramp on the master";
  EXPECT_EQ(mix.h.mixer->describe()["master"], (Json{{"gain", 0.8}, {"muted", true}}));
  mix.ticks(1);
  // No tick ran during the setMaster calls above, so the monitor gain was still 1.0 and this is
  // its first step towards 0.0.
  EXPECT_NEAR(source.monitorGain, 0.9, 1e-12) << "the monitor mix ramps down";
  EXPECT_EQ(source.programGain, 1.0) << "the program pad keeps its volume";
  mix.ticks(9);
  EXPECT_EQ(source.monitorGain, 0.0);

  mix.h.mixer->setMaster(0.8, false);
  g_object_get(master, "volume", &volume, nullptr);
  EXPECT_NEAR(volume, 0.8, 1e-6) << "the element keeps a float";
}

TEST(AudioMixerTick, LevelsGoOutEveryFifthTickWhileTheProgramMixRuns) {
  MixerHarness h;
  for (int i = 0; i < 10; ++i) MixerAccess::tick(*h.mixer);
  EXPECT_TRUE(h.eventsNamed("audio.levels").empty()) << "no program mix, no levels";

  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  const AudioLevels loud{-6.0, -7.0, -9.0, -10.0};
  struct Row {
    const char* id;
    int64_t lastPushAgoMs;  // negative: never pushed
    bool processed;
    bool keepsLevels;
  };
  const std::vector<Row> rows = {
      {"pushing", 0, false, true},
      {"stopped", 300, false, false},
      {"never", -1, false, false},
      {"processed", 0, true, true},
  };
  for (const Row& row : rows) {
    MixerAccess::Source& source = MixerAccess::addRecord(*h.mixer, row.id);
    // Planted levels: a row that keeps them reports these figures, and one whose bridge has gone
    // quiet must fall back to the defaults of AudioLevels.
    source.levels = loud;
    if (row.lastPushAgoMs >= 0) source.bridge->lastPush = steadyNowNs() - row.lastPushAgoMs * test::kMs;
    if (row.processed) {
      AudioProcessingParams params;
      params.balance = 0.5;
      source.processor->set(params);
    }
  }
  h.events.clear();
  int ticks = 0;
  // The timer may have ticked while the pipeline was starting, so the count can be anywhere in its
  // cycle of five; at most five more ticks reach the next event.
  while (h.eventsNamed("audio.levels").empty() && ticks < 5) {
    MixerAccess::tick(*h.mixer);
    ++ticks;
  }
  ASSERT_EQ(h.eventsNamed("audio.levels").size(), 1u);
  EXPECT_EQ(MixerAccess::tickCount(*h.mixer) % 5, 0);

  const Json levels = h.eventsNamed("audio.levels")[0];
  EXPECT_TRUE(levels["program"].is_object());
  EXPECT_EQ(levels["buses"], Json::object());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const Json& entry = levels["sources"][row.id];
    const Json expected = row.keepsLevels ? loud.toJson() : AudioLevels{}.toJson();
    EXPECT_EQ(entry["peak"], expected["peak"]);
    EXPECT_EQ(entry["rms"], expected["rms"]);
    EXPECT_EQ(entry.contains("inputPeak"), row.processed);
    if (row.processed) {
      // Nothing has passed through the processor, so its input peak is still at the floor of -120,
      // although the planted output levels are shown.
      EXPECT_EQ(entry["inputPeak"], -120.0);
    }
  }

  for (int i = 0; i < 4; ++i) MixerAccess::tick(*h.mixer);
  EXPECT_EQ(h.eventsNamed("audio.levels").size(), 1u);
  MixerAccess::tick(*h.mixer);
  EXPECT_EQ(h.eventsNamed("audio.levels").size(), 2u);

  MixerAccess::retire(*h.mixer, "test");
  for (int i = 0; i < 10; ++i) MixerAccess::tick(*h.mixer);
  EXPECT_EQ(h.eventsNamed("audio.levels").size(), 2u) << "none while retiring";
}

}  // namespace
}  // namespace tolvan
