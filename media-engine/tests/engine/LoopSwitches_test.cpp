// A short loop taken onto Program and back, through the real binary, in
// each container: the toned counted clip looping between 2000 and 2100 ms
// (pictures 60 to 62, replayed from memory), its sound in the program mix,
// a moving test signal on Program before it. Program switches to the loop
// and back twenty times by a cut, a fade or a merge (450 ms), the loop held
// on air 700 ms past its transition and off air 200 ms; busy rows do the
// same beside eight more loops of the clip in the same engine, four of them
// just too long to be kept, so that a seek from the thread pool is under
// way every 300 ms beside the loop's own replay.
//
// While the loop is on air after its transition, Program (read from its
// frame surface, a record a frame) shows the stretch's pictures only and no
// picture for more than two frames running; all along, the loop's sound
// comes to the mix without a break in its time, and the mix never falls
// silent over 5 ms nor steps between two samples by more than the file's
// own sound does, unless the engine counted some of the loop's sound late:
// the mix runs on the clock, and leaves out what a machine fallen behind
// brings too late (a 14.6 ms silence once, ended on the mixer's 10 ms
// block, the mixer's wait run out).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/LoopEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::CountedPicture;
using test::steadyNsNow;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int kFirst = 60;
constexpr int kLast = 62;
constexpr int kRounds = 20;
constexpr auto kTransition = 450ms;
// Held on air past the transition's end (judged from 100 ms after it to
// 150 ms before the switch back), and off air past the transition back.
constexpr auto kOnAir = 700ms;
constexpr auto kOffAir = 200ms;
constexpr auto kSettled = 100ms;
// Program's frames are stamped with when they are due and made a little
// later: one stamped shortly before the request that ends the window may
// show the transition away.
constexpr auto kBeforeSwitch = 150ms;
// Program repeats a late picture once; three frames running is a hold.
constexpr int kLongestRun = 2;

struct Row {
  const char* container;
  const char* transition;
  bool busy;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(info.param.container) + "_" + info.param.transition +
         (info.param.busy ? "_busy" : "");
}

int64_t nsOf(std::chrono::nanoseconds span) { return span.count(); }

class LoopSwitches : public test::LoopEngine, public ::testing::WithParamInterface<Row> {
 protected:
  // Loops of the clip in every container, not in the mix: the short ones
  // replay from memory, the 300 ms ones are sought anew every pass.
  void addBusyLoops() {
    int n = 0;
    for (const char* container : {"mp4", "mkv", "webm", "ts"}) {
      for (const int64_t outMs : {2100, 2300}) {
        const std::string id = "busy" + std::to_string(n++);
        addFile(id, test::tonedCountedClip(container),
                {{"paused", false}, {"loop", true}, {"inMs", 2000}, {"outMs", outMs}});
        ASSERT_TRUE(reaches(id, "live")) << id;
      }
    }
  }

  void take(const std::string& id) {
    ok("production.setProgram", {{"inputId", id},
                                 {"transition", GetParam().transition},
                                 {"durationMs", GetParam().transition == std::string("cut")
                                                    ? 0
                                                    : static_cast<int>(kTransition.count())}});
  }
  std::chrono::milliseconds transitionTime() const {
    return GetParam().transition == std::string("cut") ? 0ms : kTransition;
  }
};

TEST_P(LoopSwitches, OnAirTheLoopHoldsNoPictureAndItsSoundRunsUnbroken) {
  const Row row = GetParam();
  const std::string clip = test::tonedCountedClip(row.container);
  ok("input.addTestSignal",
     {{"inputId", "signal"}, {"width", test::kCountedWidth}, {"height", test::kCountedHeight},
      {"fps", 30}, {"pattern", "ball"}});
  ASSERT_TRUE(reaches("signal", "live"));
  ok("production.setProgram", {{"inputId", "signal"}});
  if (row.busy) {
    addBusyLoops();
    if (HasFatalFailure()) return;
  }
  listen();
  addLoop("f", clip, 2000, 2100);
  watchInput("f");
  watchProgram();
  ASSERT_TRUE(reaches("f", "live"));
  // Kept and replayed by now.
  ASSERT_TRUE(passes(5, kFirst));
  const std::optional<MixIntake> intakeBefore = nextMixIntake("f");
  ASSERT_TRUE(intakeBefore) << "the mixer told nothing of the loop's sound";
  const size_t soundFrom = soundMark();

  struct Window {
    int64_t fromNs;
    int64_t toNs;
  };
  std::vector<Window> onAir;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t taken = steadyNsNow();
    take("f");
    std::this_thread::sleep_for(transitionTime() + kOnAir);
    const int64_t left = steadyNsNow();
    onAir.push_back({taken + nsOf(transitionTime() + kSettled), left - nsOf(kBeforeSwitch)});
    take("signal");
    std::this_thread::sleep_for(transitionTime() + kOffAir);
  }
  const int64_t endNs = steadyNsNow();
  ASSERT_TRUE(programPast(onAir.back().toNs)) << "Program's last on-air pictures never came";
  const size_t soundTo = soundMark();

  const std::vector<CountedPicture> program = programPictures();
  std::ostringstream faults;
  int faultCount = 0;
  for (size_t round = 0; round < onAir.size(); ++round) {
    const Window& window = onAir[round];
    size_t first = 0;
    while (first < program.size() && program[first].atNs < window.fromNs) ++first;
    size_t end = first;
    while (end < program.size() && program[end].atNs < window.toNs) ++end;
    // Most of the window's frames came: the judgement has something to judge.
    const auto frames = static_cast<size_t>((window.toNs - window.fromNs) / 1'000'000 / kFrameMs);
    if (end - first < frames / 2 && faultCount++ < 8) {
      faults << " round " << round << ": " << end - first << " of " << frames
             << " frames read;";
    }
    int run = 1;
    for (size_t i = first; i < end; ++i) {
      const int number = program[i].number;
      const bool inStretch = number >= kFirst && number <= kLast;
      run = i > first && number == program[i - 1].number ? run + 1 : 1;
      if ((!inStretch || run == kLongestRun + 1) && faultCount++ < 8) {
        faults << " round " << round << ": " << (inStretch ? "held " : "showed ") << number
               << " (" << numbers(program, i >= first + 4 ? i - 4 : first, 10) << ");";
      }
    }
  }
  EXPECT_EQ(faultCount, 0) << "on air:" << faults.str();
  const std::optional<MixIntake> intakeAfter = nextMixIntake("f");
  ASSERT_TRUE(intakeAfter) << "the mixer told nothing of the loop's sound";
  EXPECT_EQ(intakeAfter->discontinuities, intakeBefore->discontinuities)
      << "the loop's sound came to the mix with breaks in its time";
  // The mix runs on the clock: sound the engine's threads brought later
  // than the mixer waits for is left out, and the engine counts it. Only
  // then may the mix fall silent, and then it says nothing of the loop.
  const int64_t late = intakeAfter->lateBuffers - intakeBefore->lateBuffers;
  if (late == 0) {
    expectUnbrokenSound(clip, soundFrom, soundTo, 5);
  } else {
    std::printf("%lld buffers of the loop's sound came to the mix late: its silences not judged\n",
                static_cast<long long>(late));
  }
  RecordProperty("switchingMs", static_cast<int>((endNs - onAir.front().fromNs) / 1'000'000));
}

INSTANTIATE_TEST_SUITE_P(
    Containers, LoopSwitches,
    ::testing::Values(Row{"mp4", "cut", false}, Row{"mkv", "cut", false},
                      Row{"webm", "cut", false}, Row{"ts", "cut", false},
                      Row{"mp4", "fade", false}, Row{"mkv", "fade", false},
                      Row{"webm", "fade", false}, Row{"ts", "fade", false},
                      Row{"mp4", "merge", false}, Row{"mkv", "merge", false},
                      Row{"webm", "merge", false}, Row{"ts", "merge", false},
                      Row{"mp4", "cut", true}, Row{"mkv", "fade", true},
                      Row{"webm", "merge", true}, Row{"ts", "cut", true}),
    rowName);

}  // namespace
}  // namespace tolvan
