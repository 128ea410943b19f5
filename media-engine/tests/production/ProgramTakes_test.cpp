// Takes to Program timed by clocks the test moves: a transition's progress
// and end, and which scheduled takes run. No inputs: a take names an id
// that the state report shows whether or not it exists.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::Harness;
using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

class ProgramTakes : public ::testing::Test {
 protected:
  ProgramTakes() : h(clock.clock()) {}
  ProductionEngine& engine() { return *h.engine; }

  void take(const std::optional<std::string>& id, const std::string& transition = "cut",
            int32_t durationMs = 0, std::optional<double> inMs = std::nullopt) {
    std::optional<double> atMs;
    if (inMs) atMs = clock.epochMs + *inMs;
    engine().setProgram(id, transition, durationMs, std::nullopt, std::nullopt, atMs);
  }
  Json program() { return engine().describe()["program"]; }
  // Moves both clocks on and lets the jobs due by then reach the main loop.
  void passMs(double ms) {
    clock.advanceMs(ms);
    clock.runDueJobs();
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  test::TestClock clock;
  Harness h;
};

TEST_F(ProgramTakes, ATransitionRunsOnlyWhenTheInputChangesAndEndsOnTime) {
  EXPECT_DOUBLE_EQ(engine().fadeProgress(), 1) << "no transition";
  take("a", "fade", 1000);
  EXPECT_TRUE(engine().fading());
  EXPECT_DOUBLE_EQ(engine().fadeProgress(), 0);
  clock.advanceMs(500);
  EXPECT_DOUBLE_EQ(engine().fadeProgress(), 0.5);

  take("a", "zoom", 1000);
  EXPECT_DOUBLE_EQ(engine().fadeProgress(), 0.5) << "a take to the same input lets it go on";
  clock.advanceMs(-600);
  EXPECT_DOUBLE_EQ(engine().fadeProgress(), 0) << "a clock gone backwards";
  EXPECT_TRUE(engine().onFadeTick()) << "counts as early";

  clock.advanceMs(1100);
  EXPECT_TRUE(pumpUntil([&] { return !engine().fading(); })) << "the next tick ends it";
  EXPECT_DOUBLE_EQ(engine().fadeProgress(), 1);

  const struct {
    const char* transition;
    int32_t durationMs;
    bool fades;
  } cases[] = {{"cut", 1000, false}, {"fade", 0, false}, {"slide", 1, true}, {"wipe", 500, true}};
  for (const auto& c : cases) {
    take(std::string("other ") + c.transition);
    take(std::string(c.transition), c.transition, c.durationMs);
    EXPECT_EQ(engine().fading(), c.fades) << c.transition << " for " << c.durationMs << " ms";
  }
  take(std::nullopt, "fade", 1000);
  EXPECT_TRUE(engine().fading()) << "taking nothing fades the old picture out";
  engine().cancelFade();
  EXPECT_FALSE(engine().fading());
  EXPECT_EQ(program(), nullptr);
}

TEST_F(ProgramTakes, OnlyTheLastScheduledTakeRunsUnlessAnImmediateOneChangesProgram) {
  take("a");
  take("b", "cut", 0, 1000);
  EXPECT_EQ(program(), "a") << "not yet";
  passMs(999);
  EXPECT_EQ(program(), "a");
  passMs(1);
  EXPECT_EQ(program(), "b");

  // The later-scheduled take runs, whether it is due first or last.
  take("c", "cut", 0, 2000);
  take("d", "cut", 0, 1000);
  EXPECT_EQ(clock.jobs.size(), 1u) << "the replaced take left the timer's queue";
  passMs(1000);
  EXPECT_EQ(program(), "d");
  passMs(1000);
  EXPECT_EQ(program(), "d") << "the earlier-scheduled take was dropped";
  take("e", "cut", 0, 1000);
  take("f", "cut", 0, 2000);
  passMs(1000);
  EXPECT_EQ(program(), "d");
  passMs(1000);
  EXPECT_EQ(program(), "f");

  // A take to the Program input leaves a waiting take; one to another drops it.
  take("g", "cut", 0, 1000);
  take("f");
  passMs(1000);
  EXPECT_EQ(program(), "g");
  take("h", "cut", 0, 1000);
  take("a");
  EXPECT_TRUE(clock.jobs.empty()) << "the dropped take left the timer's queue";
  passMs(1000);
  EXPECT_EQ(program(), "a");

  // Now or past: at once, nothing waits.
  take("b", "cut", 0, 0);
  EXPECT_EQ(program(), "b");
  take("c", "cut", 0, -5000);
  EXPECT_EQ(program(), "c");
  EXPECT_TRUE(clock.jobs.empty());

  // A scheduled take keeps its transition.
  take("d", "fade", 1000, 500);
  passMs(500);
  EXPECT_EQ(program(), "d");
  EXPECT_TRUE(engine().fading());
}

}  // namespace
}  // namespace tolvan
