// The mixer's aux buses in this process: which tap a bus id gives, a bus in
// use that cannot be taken away, a bus that cannot start, the silence of a
// bus nobody sends to, and the branches every source has into every bus.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/MixerHarness.h"
#include "support/LogCapture.h"

namespace tolvan {
namespace {

using test::MixerAccess;
using test::MixerHarness;
using test::kMs;
using test::pumpUntil;

// Drives a real mixer through setBuses and checks the outcome from three sides: the tap busTap
// hands out, the stored bus list, and the branches and elements in the running program pipeline.
// Each test makes its own MixerHarness, so no mixer state carries over between them. An enabled
// bus has its tap at once but is built only when a program mix runs, which a keep-alive key or a
// source brings about. A bus that still has a subscriber can be neither dropped nor turned off, so
// consumers have to go first.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

AudioBusConfig bus(const std::string& id, bool enabled, const std::string& name = "",
                   double gain = 1.0) {
  AudioBusConfig config;
  config.id = id;
  config.name = name;
  config.enabled = enabled;
  config.gain = gain;
  return config;
}

// Keeps the list's order, since the tests check order as well as membership.
std::vector<std::string> ids(const std::vector<AudioBusConfig>& buses) {
  std::vector<std::string> out;
  for (const AudioBusConfig& b : buses) out.push_back(b.id);
  return out;
}

std::vector<std::string> branchIds(const AudioMixer::Source& source) {
  std::vector<std::string> out;
  for (const auto& [id, branch] : source.auxBranches) out.push_back(id);
  return out;
}

TEST(AudioMixerBuses, BusTapGivesTheProgramTapAnEnabledBusesTapOrSaysWhyNot) {
  MixerHarness h;
  std::string error;
  // One disabled bus has a name and the other has none, so both forms of the refusal text below
  // get exercised.
  ASSERT_TRUE(h.mixer->setBuses({bus("stage", false, "Stage"), bus("b", false),
                                 bus("live", true)},
                                error))
      << error;
  // An empty id and "master" both stand for the program mix and need no configured bus.
  EXPECT_EQ(h.mixer->busTap("", error), h.mixer->programTap());
  EXPECT_EQ(h.mixer->busTap("master", error), h.mixer->programTap());

  struct Refused {
    std::string id;
    std::string error;
  };
  // A disabled bus is called by its name, or by its id when the name is empty; an unknown id is
  // quoted instead.
  for (const Refused& r : std::vector<Refused>{
           {"stage", "Stage is turned off in the mixer"},
           {"b", "b is turned off in the mixer"},
           {"x", "There's no audio bus \"x\" in the mixer"},
       }) {
    std::string why;
    EXPECT_EQ(h.mixer->busTap(r.id, why), nullptr) << r.id;
    EXPECT_EQ(why, r.error);
  }
  // Enabled but waiting for a program mix: its tap already, the one it keeps.
  const auto tap = h.mixer->busTap("live", error);
  ASSERT_NE(tap, nullptr);
  EXPECT_FALSE(h.mixer->findBus("live")->built);
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  EXPECT_TRUE(h.mixer->findBus("live")->built);
  // Building the bus must not replace its tap, or whoever took it earlier would be left holding a
  // dead one.
  EXPECT_EQ(h.mixer->busTap("live", error), tap);
}

TEST(AudioMixerBuses, ABusInUseCannotBeTakenAwayButEverythingElseChanges) {
  MixerHarness h;
  std::string error;
  ASSERT_TRUE(h.mixer->setBuses({bus("a", true, "Stage"), bus("b", true)}, error));
  const auto tap = h.mixer->busTap("a", error);
  // Subscribing is what puts the bus in use.
  const int consumer = tap->subscribe([](GstBuffer*, GstCaps*, uint64_t) {}, false);

  const std::string inUse = "Stage is in use (a stream, recording or output takes it) — stop that first";
  // Leaves "a" out, turns it off, then empties the list. Each request is refused as a whole: the
  // last would drop "b" too, yet "b" stays enabled.
  for (const auto& request : std::vector<std::vector<AudioBusConfig>>{
           {bus("b", true)}, {bus("a", false, "Stage"), bus("b", true)}, {}}) {
    // Cleared on each pass so that a message from the previous one cannot satisfy the check.
    error.clear();
    EXPECT_FALSE(h.mixer->setBuses(request, error));
    EXPECT_EQ(error, inUse);
    EXPECT_EQ(ids(h.mixer->buses()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(h.mixer->findBus("b")->config.enabled);
  }
  // Without that change: passes, reordered, renamed and the other bus off.
  ASSERT_TRUE(h.mixer->setBuses({bus("b", false), bus("a", true, "Main", 0.5)}, error)) << error;
  EXPECT_EQ(ids(h.mixer->buses()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(h.mixer->findBus("a")->config.name, "Main");
  // Renaming, reordering and a new gain keep the same tap, so the subscriber stays connected.
  EXPECT_EQ(h.mixer->findBus("a")->tap, tap);

  // The local tap pointer is still held when the list is emptied next, so only subscriptions count
  // as use, not references.
  tap->unsubscribe(consumer);
  EXPECT_TRUE(h.mixer->setBuses({}, error)) << error;
  EXPECT_TRUE(h.mixer->buses().empty());
}

TEST(AudioMixerBuses, ABusThatCannotStartIsLeftDisabledAndEndsTheRequestThere) {
  test::LogCapture log;
  MixerHarness h;
  std::string error;
  ASSERT_TRUE(h.mixer->setBuses({bus("c", true), bus("a", true)}, error));
  h.mixer->setKeepAlive("recordings", true);
  ASSERT_TRUE(h.waitRunning());
  ASSERT_TRUE(h.mixer->findBus("c")->built);

  {
    // Buses "c" and "a" are built already, so only a bus that has to be built now misses the
    // element.
    test::WithoutElements noLevel({"level"});
    // Entries apply in request order: "a" succeeds, "x" fails, and turning "c" off and adding "y"
    // are never reached.
    EXPECT_FALSE(h.mixer->setBuses({bus("a", true, "", 0.5), bus("x", true, "Booth"),
                                    bus("c", false), bus("y", true)},
                                   error));
  }
  const std::string why = "GStreamer element 'level' is not available";
  // The caller's error uses the bus name, while the log line uses its id.
  EXPECT_EQ(error, "Booth could not start: " + why);
  EXPECT_EQ(log.count(LogLevel::WARNING, "Bus x could not start: " + why), 1);
  // "a" took its new gain, "x" stays listed but off and unbuilt, the rest
  // of the request never applied, and the list keeps its old order.
  EXPECT_EQ(ids(h.mixer->buses()), (std::vector<std::string>{"c", "a", "x"}));
  EXPECT_EQ(h.mixer->findBus("a")->config.gain, 0.5);
  const AudioMixer::AuxBus& x = *h.mixer->findBus("x");
  EXPECT_FALSE(x.config.enabled);
  EXPECT_FALSE(x.built);
  EXPECT_TRUE(h.mixer->findBus("c")->config.enabled);
  EXPECT_TRUE(h.mixer->findBus("c")->built);
  EXPECT_EQ(test::elementsNamed(h.program()->pipeline, "bus-x:"), 0) << "nothing of x is left";
  EXPECT_TRUE(h.running());
  EXPECT_EQ(h.program()->state, PipelineState::PLAYING);
}

TEST(AudioMixerBuses, EverySourceHasABranchIntoEveryBuiltBusAndAnUnsentBusIsSilent) {
  MixerHarness h;
  std::string error;
  AudioSourceControls sending;
  // Set before any bus "loud" exists; the send takes effect once the bus is built.
  sending.sends["loud"] = AudioSend{true, 1.0};
  MixerAccess::Source& tone = MixerAccess::addTestTone(*h.mixer, "tone", 1000.0, sending);
  MixerAccess::Source& quiet = MixerAccess::addTestTone(*h.mixer, "quiet");
  ASSERT_TRUE(h.waitRunning());
  ASSERT_TRUE(pumpUntil([&] { return tone.state == "live" && quiet.state == "live"; }));
  ASSERT_TRUE(h.mixer->setBuses({bus("loud", true), bus("silent", true), bus("off", false)},
                                error))
      << error;
  auto loud = std::make_unique<test::AudioTapWatch>(h.mixer->busTap("loud", error));
  auto silent = std::make_unique<test::AudioTapWatch>(h.mixer->busTap("silent", error));

  const std::vector<std::string> built = {"loud", "silent"};
  EXPECT_EQ(branchIds(tone), built);
  EXPECT_EQ(branchIds(quiet), built);
  // The branch gain takes time to arrive at 1.0, so the pad volume is read only after that.
  ASSERT_TRUE(pumpUntil([&] { return tone.auxBranches["loud"].gain == 1.0; }));
  for (MixerAccess::Source* source : {&tone, &quiet}) {
    for (const std::string& id : built) {
      // Of the four source and bus pairs only tone into "loud" is open; the other three branches
      // exist at volume 0.
      const double expected = source == &tone && id == "loud" ? 1.0 : 0.0;
      // Starts at a value no check expects, so a failed property read shows up.
      double volume = -1.0;
      g_object_get(source->auxBranches[id].mixerPad, "volume", &volume, nullptr);
      EXPECT_EQ(volume, expected) << source->id << " into " << id;
    }
  }

  loud->reset();
  silent->reset();
  // Forty buffers of 10 ms make about 400 ms of the silent bus, enough to judge its pacing.
  ASSERT_TRUE(pumpUntil([&] { return silent->buffers() >= 40 && loud->peak() > 0.4f; }));
  EXPECT_LT(loud->peak(), 0.6f);
  // Silence here means buffers that keep flowing with every sample at zero, not a stalled tap.
  EXPECT_EQ(silent->peak(), 0.0f);
  const std::vector<uint64_t> times = silent->times();
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Start times must step by 10 ms, so a gap or a repeated buffer fails.
    EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 10.0 * kMs, 1000.0) << i;
  }

  // A source added later gets branches into both; a bus turned off (once
  // nothing takes it) takes its branches and elements with it.
  loud.reset();
  // Destroys the watch, unlike the earlier reset calls through the pointer, which only cleared its
  // measurements; turning the bus off below would otherwise be refused.
  silent.reset();
  MixerAccess::Source& late = MixerAccess::addTestTone(*h.mixer, "late");
  ASSERT_TRUE(pumpUntil([&] { return late.tee != nullptr; }));
  EXPECT_EQ(branchIds(late), built);
  ASSERT_TRUE(h.mixer->setBuses({bus("loud", true), bus("silent", false)}, error)) << error;
  for (MixerAccess::Source* source : {&tone, &quiet, &late}) {
    EXPECT_EQ(branchIds(*source), std::vector<std::string>{"loud"}) << source->id;
  }
  EXPECT_EQ(test::elementsNamed(h.program()->pipeline, "bus-silent:"), 0);
  // An exact count, so changing the elements a bus is made of means changing this number too.
  EXPECT_EQ(test::elementsNamed(h.program()->pipeline, "bus-loud:"), 10);
}

}  // namespace
}  // namespace tolvan
