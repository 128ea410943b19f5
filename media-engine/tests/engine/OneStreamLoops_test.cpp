// Files whose sound and pictures don't cover the same span, through the
// real binary, their sound in the program mix (the stretches judged pass by
// pass in this process: input/OneStreamStretches_test):
// - a stretch with pictures and no sound (a clip whose sound ends at 4.5 s
//   of its 6, looping 5000-5150 or 5000-5400 ms; one whose sound starts
//   0.5 s in, looping 100-250 or 100-450): its loop turned off, it ends
//   within the pass under way and what the pass before it queued. The sound
//   once had every pass sought at once, racing so far ahead of the pictures
//   that the file never ended.
// - a stretch with sound and no picture (pictures start 0.5 s in, looping
//   0-400 ms) added paused, cued at its in point: it reports itself within
//   5 s standing there, and once played its sound is heard pass after pass,
//   the tone's mark at each pass's start. It once stood unreported until
//   played: its picture's sink, given nothing, never prerolled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/LoopEngine.h"
#include "support/CountedTone.h"
#include "support/GStreamerEnvironment.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

struct Row {
  const char* name;
  std::function<std::string()> clip;
  int64_t inMs;
  int64_t outMs;
  int firstPicture;
};

class WithoutSound : public test::LoopEngine, public ::testing::WithParamInterface<Row> {};

TEST_P(WithoutSound, ItsLoopTurnedOffItEndsWithinThePassUnderWay) {
  const Row row = GetParam();
  addLoop("f", row.clip(), row.inMs, row.outMs);
  watchInput("f");
  ASSERT_TRUE(reaches("f", "live"));
  ASSERT_TRUE(passes(5, row.firstPicture)) << numbers(inputPictures());
  const size_t mark = engine->messageCount();
  const auto asked = Clock::now();
  ok("input.setPlayback", {{"inputId", "f"}, {"loop", false}});
  ASSERT_TRUE(report("f", [](const Json& d) { return d["ended"] == true; }, 15s, mark))
      << "it never ended: " << (reports("f").empty() ? "" : reports("f").back().dump());
  // The pass under way (at most 400 ms), the one the join began sending as
  // the queue after it ran low, and the engine's reports (each half second).
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  std::printf("%s: ended %lld ms after its loop was turned off\n", row.name,
              static_cast<long long>(took.count()));
  EXPECT_LE(took, 1200ms * test::kSanitizerSlowdown);
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, WithoutSound,
    ::testing::Values(Row{"sound_ends_early_150ms", test::soundEndsEarlyClip, 5000, 5150, 150},
                      Row{"sound_ends_early_400ms", test::soundEndsEarlyClip, 5000, 5400, 150},
                      Row{"late_sound_150ms", test::lateSoundClip, 100, 250, 3},
                      Row{"late_sound_350ms", test::lateSoundClip, 100, 450, 3}),
    [](const auto& info) { return std::string(info.param.name); });

class WithoutPictures : public test::LoopEngine {};

TEST_F(WithoutPictures, CuedItStandsReadyAndPlayedItsSoundLoops) {
  listen();
  const size_t mark = engine->messageCount();
  const auto added = Clock::now();
  addFile("f", test::latePicturesClip(),
          {{"paused", true}, {"loop", true}, {"inMs", 0}, {"outMs", 400}});
  ok("audio.addSource", {{"sourceId", "f"}, {"input", "f"}});
  ASSERT_TRUE(engine->waitForEvent(
      "input.stateChanged", 5s * test::kSanitizerSlowdown,
      [](const Json& d) { return d["inputId"] == "f"; }, mark))
      << "nothing reported of the cued file "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - added).count()
      << " ms after its add";
  ASSERT_TRUE(reaches("f", "live", 5s * test::kSanitizerSlowdown));
  ASSERT_TRUE(report("f", [](const Json& d) { return d["positionMs"] == 0 && d["paused"] == true; },
                     5s * test::kSanitizerSlowdown))
      << (reports("f").empty() ? "no report" : reports("f").back().dump());

  ok("input.setPlayback", {{"inputId", "f"}, {"paused", false}});
  const size_t from = soundMark();
  ASSERT_TRUE(soundCame(from, 2 * test::kToneRate));
  // The tone's mark (at 8 ms) begins every pass: 400 ms apart.
  std::vector<int16_t> heard = sound();
  heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(from));
  const std::vector<int64_t> marks = test::highPitchStarts(heard);
  ASSERT_GE(marks.size(), 4u) << "its sound did not loop";
  for (size_t i = 1; i < marks.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(marks[i] - marks[i - 1]), 0.4 * test::kToneRate, 48.0)
        << "mark " << i << " at sample " << marks[i];
  }
}

}  // namespace
}  // namespace tolvan
